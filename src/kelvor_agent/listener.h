// The passive check listener: accepts one connection at a time on the shared
// listening sockets, checks the peer against Server, answers one key.
#pragma once

#include <string>

// Thread entry; the argument is a thread_args whose `args` is the start-up kvr_socket.
unsigned listener_thread(void* argument);

// One accepted connection: receive the key, evaluate it with the item tables
// of `cfg`, reply (framed).
struct kvr_socket;
struct agent_config_values;
void process_listener_request(kvr_socket* s, std::string& reply, const agent_config_values& cfg);
