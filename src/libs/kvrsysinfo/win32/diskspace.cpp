// vfs.fs.size from GetDiskFreeSpaceExW; vfs.fs.discovery from
// GetLogicalDriveStringsW and GetVolumeInformationW.
#include <windows.h>

#include <vector>

#include "kvrbase/wide.h"
#include "kvrsysinfo/common/host_items.h"

int vfs_fs_size(const item_request& request, item_result& result) {
    const char* fs = nullptr;
    if (check_fs_size_params(request, &fs, result) != ITEM_OK) return ITEM_FAIL;
    ULARGE_INTEGER free_to_caller{}, total{};
    if (!GetDiskFreeSpaceExW(utf8_to_wide(fs).c_str(), &free_to_caller, &total, nullptr)) {
        set_result_message(result, "Cannot obtain filesystem information.");
        return ITEM_FAIL;
    }
    return fs_size_value(get_request_param(request, 1), total.QuadPart, free_to_caller.QuadPart, result);
}

int vfs_fs_discovery(const item_request&, item_result& result) {
    const DWORD length = GetLogicalDriveStringsW(0, nullptr);
    if (length == 0) {
        set_result_message(result, "Cannot obtain necessary buffer size from system.");
        return ITEM_FAIL;
    }
    std::vector<wchar_t> buffer(length + 1, L'\0');
    const DWORD written = GetLogicalDriveStringsW(length, buffer.data());
    if (written == 0 || written > length) {
        set_result_message(result, "Cannot obtain a list of filesystems.");
        return ITEM_FAIL;
    }
    std::vector<fs_entry> entries;
    for (const wchar_t* root = buffer.data(); *root != L'\0'; root += wcslen(root) + 1) {
        wchar_t fs_name[261] = L"";
        fs_entry e;
        e.name = drive_root_name(wide_to_utf8(root));
        e.type = GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, nullptr, fs_name, 261)
                     ? wide_to_utf8(fs_name)
                     : "UNKNOWN";
        entries.push_back(std::move(e));
    }
    set_result_string(result, fs_discovery_document(entries));
    return ITEM_OK;
}
