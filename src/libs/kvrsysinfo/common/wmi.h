// wmi.get: the first property of the first object a WQL query returns.
// Only Windows has WMI; the variant rule is portable so both targets test it.
#pragma once

#include "kvrsysinfo/sysinfo.h"

int wmi_get(const item_request& request, item_result& result);

enum wmi_value_kind { WMI_VALUE_NONE, WMI_VALUE_ARRAY, WMI_VALUE_INTEGER, WMI_VALUE_FLOAT, WMI_VALUE_TEXT };

// How a VARIANT of this type (VARTYPE) is converted.
wmi_value_kind wmi_value_kind_of(unsigned short vartype);
