// A one-connection loopback server for the network item tests: it accepts one
// client, sends its script, then keeps what the client sends until the client
// closes or the wait runs out. Every wait is bounded.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kvrcomms/comms.h"
#include "kvrcomms/comms_socket.h"
#include "kvrsysinfo/common/net.h"

class script_server {
public:
    // Each piece is sent on its own, `pause_ms` apart. `close_after` drops the
    // connection as soon as the script is out.
    // `repeat` sends the script again and again for up to five seconds, until the
    // client goes away: a flooding peer.
    explicit script_server(std::vector<std::string> pieces, bool close_after = false, int pause_ms = 0,
                           bool repeat = false)
        : pieces_(std::move(pieces)), close_after_(close_after), pause_ms_(pause_ms), repeat_(repeat) {
        if (kvr_tcp_listen(&listener_, "127.0.0.1", 0) != 0) return;
        net_address local;
        if (net_local_address(listener_.listening[0], &local) != 0) return;
        port_ = local.port;
        thread_ = std::thread([this] { serve(); });
    }
    ~script_server() {
        if (thread_.joinable()) thread_.join();
    }
    unsigned short port() const { return port_; }
    // What the client sent; waits for the server to finish.
    const std::string& received() {
        if (thread_.joinable()) thread_.join();
        return received_;
    }

private:
    void serve() {
        if (net_wait(listener_.listening[0], false, 5000) != 1 || kvr_tcp_accept(&listener_) != 0) return;
        auto flood_end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        bool sending = true;
        do {
            for (const std::string& piece : pieces_) {
                if (pause_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms_));
                if (!piece.empty() && kvr_tcp_send(&listener_, piece.data(), piece.size(), 0, 5) != 0) {
                    sending = false;
                    break;
                }
            }
        } while (repeat_ && sending && std::chrono::steady_clock::now() < flood_end);
        if (!close_after_) {
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (std::chrono::steady_clock::now() < end) {
                if (net_wait(listener_.socket, false, 100) != 1) continue;
                char chunk[4096];
                int64_t n = net_recv(listener_.socket, chunk, sizeof(chunk));
                if (n <= 0) break;
                received_.append(chunk, static_cast<size_t>(n));
            }
        }
        kvr_tcp_close_accepted(&listener_);
    }

    std::vector<std::string> pieces_;
    bool close_after_;
    int pause_ms_;
    bool repeat_;
    kvr_socket listener_;
    unsigned short port_ = 0;
    std::thread thread_;
    std::string received_;
};

// A port on 127.0.0.1 that nothing listens on (bound and closed at once).
inline unsigned short closed_port() {
    kvr_socket s;
    if (kvr_tcp_listen(&s, "127.0.0.1", 0) != 0) return 1;
    net_address local;
    net_local_address(s.listening[0], &local);
    return local.port;
}
