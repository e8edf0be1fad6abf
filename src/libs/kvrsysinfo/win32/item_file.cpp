// Reading an item's file on Windows: a named pipe or a device may keep a read
// waiting for ever, so only disk files are read.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include "kvrcommon/encoding.h"
#include "kvrsysinfo/common/item_file.h"

int item_file_open(const char* path) { return open_utf8_path(path, _O_RDONLY); }

bool item_file_is_stream(int fd) {
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE) return false;  // the read reports it
    DWORD type = GetFileType(handle);
    return type == FILE_TYPE_PIPE || type == FILE_TYPE_CHAR;
}

// Disk files never make a read wait for data that is not there.
bool item_file_read_would_block(int) { return false; }

int item_file_wait_readable(int, int) { return 1; }
