// The variant rule of wmi.get, with the VARTYPE numbers written out.
#include "kvrsysinfo/common/wmi.h"

wmi_value_kind wmi_value_kind_of(unsigned short vartype) {
    if (vartype & 0x2000) return WMI_VALUE_ARRAY;  // VT_ARRAY
    switch (vartype) {
        case 0:  // VT_EMPTY
        case 1:  // VT_NULL
            return WMI_VALUE_NONE;
        case 16: case 2: case 3: case 20: case 22:  // VT_I1, VT_I2, VT_I4, VT_I8, VT_INT
        case 17: case 18: case 19: case 21: case 23:  // VT_UI1, VT_UI2, VT_UI4, VT_UI8, VT_UINT
            return WMI_VALUE_INTEGER;
        case 4: case 5:  // VT_R4, VT_R8
            return WMI_VALUE_FLOAT;
        default:
            return WMI_VALUE_TEXT;
    }
}
