// vfs.fs.size from statvfs (free is what an unprivileged caller may use, as
// on Windows) and vfs.fs.discovery from /proc/self/mountinfo, where the mount
// point stands for the drive and the file system type for its name.
#include <sys/statvfs.h>

#include "kvrsysinfo/common/host_items.h"
#include "kvrsysinfo/linux/proc_text.h"

int vfs_fs_size(const item_request& request, item_result& result) {
    const char* fs = nullptr;
    if (check_fs_size_params(request, &fs, result) != ITEM_OK) return ITEM_FAIL;
    struct statvfs s {};
    if (statvfs(fs, &s) != 0) {
        set_result_message(result, "Cannot obtain filesystem information.");
        return ITEM_FAIL;
    }
    const uint64_t unit = s.f_frsize != 0 ? s.f_frsize : s.f_bsize;
    return fs_size_value(get_request_param(request, 1), static_cast<uint64_t>(s.f_blocks) * unit,
                         static_cast<uint64_t>(s.f_bavail) * unit, result);
}

int vfs_fs_discovery(const item_request&, item_result& result) {
    std::string text;
    if (read_proc_text("/proc/self/mountinfo", &text) != 0) {
        set_result_message(result, "Cannot obtain a list of filesystems.");
        return ITEM_FAIL;
    }
    set_result_string(result, fs_discovery_document(parse_mountinfo(text)));
    return ITEM_OK;
}
