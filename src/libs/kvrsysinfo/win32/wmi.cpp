// wmi.get over COM: each call starts COM on its own thread, in the
// multithreaded apartment, and ends it there, so that the calls stay balanced
// on every thread (listeners and active checks alike). The security of the
// process is set once.
#include <windows.h>
#include <objbase.h>
#include <wbemidl.h>

#include <atomic>
#include <string>

#include "kvrbase/unique_handle.h"
#include "kvrbase/wide.h"
#include "kvrlog/log.h"
#include "kvrsysinfo/common/wmi.h"
#include "kvrsysinfo/item_settings.h"

namespace {

std::atomic<bool> security_set{false};

struct variant_guard {
    VARIANT v;
    variant_guard() { VariantInit(&v); }
    ~variant_guard() { VariantClear(&v); }
};

struct bstr_guard {
    BSTR b;
    explicit bstr_guard(const std::wstring& text) : b(SysAllocString(text.c_str())) {}
    ~bstr_guard() { SysFreeString(b); }
};

// COM on the calling thread for one call. A thread that already runs COM in
// another apartment keeps it, and this scope then ends nothing.
class com_scope {
public:
    com_scope() {
        HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        started_ = SUCCEEDED(hr);
        usable_ = started_ || hr == RPC_E_CHANGED_MODE;
        if (!usable_) log_write(LOG_LEVEL_DEBUG, "cannot initialized COM library");
    }
    ~com_scope() {
        if (started_) CoUninitialize();
    }
    com_scope(const com_scope&) = delete;
    com_scope& operator=(const com_scope&) = delete;
    bool usable() const { return usable_; }

private:
    bool started_ = false;
    bool usable_ = false;
};

bool set_security() {
    if (security_set) return true;
    HRESULT hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                      RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    // Security set by an earlier call in this process stays valid.
    if (FAILED(hr) && hr != RPC_E_TOO_LATE) {
        log_write(LOG_LEVEL_DEBUG, "cannot set default security levels for COM library");
        return false;
    }
    security_set = true;
    return true;
}

// Converts the first property; false when no value results.
bool convert_value(VARIANT& value, item_result& result) {
    variant_guard converted;
    switch (wmi_value_kind_of(value.vt)) {
        case WMI_VALUE_ARRAY:
            log_write(LOG_LEVEL_DEBUG, "cannot convert WMI array result");
            return false;
        case WMI_VALUE_NONE:
            return false;
        case WMI_VALUE_INTEGER:
            if (FAILED(VariantChangeType(&converted.v, &value, 0, VT_I8))) {
                log_write(LOG_LEVEL_DEBUG, "cannot convert WMI result of type %d to VT_I8", value.vt);
                return false;
            }
            set_result_uint64(result, static_cast<uint64_t>(converted.v.llVal));
            return true;
        case WMI_VALUE_FLOAT:
            if (FAILED(VariantChangeType(&converted.v, &value, 0, VT_R8))) {
                log_write(LOG_LEVEL_DEBUG, "cannot convert WMI result of type %d to VT_R8", value.vt);
                return false;
            }
            set_result_double(result, converted.v.dblVal);
            return true;
        case WMI_VALUE_TEXT:
            if (FAILED(VariantChangeType(&converted.v, &value, VARIANT_ALPHABOOL, VT_BSTR))) {
                log_write(LOG_LEVEL_DEBUG, "cannot convert WMI result of type %d to VT_BSTR", value.vt);
                return false;
            }
            // UTF-8, as every value the agent sends: the ANSI code page would
            // turn what it lacks into question marks.
            set_result_text(result,
                            wide_to_utf8(std::wstring_view(converted.v.bstrVal, SysStringLen(converted.v.bstrVal))));
            return true;
    }
    return false;
}

bool query_first_value(const char* name_space, const char* query, item_result& result) {
    unique_com<IWbemLocator> locator;
    if (FAILED(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                reinterpret_cast<void**>(locator.put())))) {
        log_write(LOG_LEVEL_DEBUG, "cannot obtain WMI locator service");
        return false;
    }
    unique_com<IWbemServices> services;
    bstr_guard ns(utf8_to_wide(name_space));
    if (FAILED(locator.get()->ConnectServer(ns.b, nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.put()))) {
        log_write(LOG_LEVEL_DEBUG, "cannot obtain %s WMI service", name_space);
        return false;
    }
    if (FAILED(CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                                 RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE))) {
        log_write(LOG_LEVEL_DEBUG, "cannot set IWbemServices proxy");
        return false;
    }
    unique_com<IEnumWbemClassObject> enumerator;
    bstr_guard language(L"WQL");
    bstr_guard text(utf8_to_wide(query));
    if (FAILED(services.get()->ExecQuery(language.b, text.b, WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY,
                                         nullptr, enumerator.put()))) {
        log_write(LOG_LEVEL_DEBUG, "failed to execute WMI query %s", query);
        return false;
    }
    unique_com<IWbemClassObject> object;
    ULONG returned = 0;
    // Bounded by the item time-out: a provider that never answers must not
    // hold the thread, nor the agent's stop.
    const long timeout_ms = static_cast<long>(get_item_settings().timeout) * 1000;
    HRESULT next = enumerator.get()->Next(timeout_ms, 1, object.put(), &returned);
    if (next == WBEM_S_TIMEDOUT) log_write(LOG_LEVEL_DEBUG, "WMI query %s timed out", query);
    if (FAILED(next) || next == WBEM_S_TIMEDOUT || returned == 0 || object.get() == nullptr) return false;
    if (FAILED(object.get()->BeginEnumeration(WBEM_FLAG_NONSYSTEM_ONLY))) {
        log_write(LOG_LEVEL_DEBUG, "cannot start WMI query result enumeration");
        return false;
    }
    variant_guard value;
    HRESULT hr = object.get()->Next(0, nullptr, &value.v, nullptr, nullptr);
    object.get()->EndEnumeration();
    if (FAILED(hr) || hr == WBEM_S_NO_MORE_DATA) return false;
    return convert_value(value.v, result);
}

}  // namespace

int wmi_get(const item_request& request, item_result& result) {
    if (request.nparam != 2) {
        set_result_message(result, "Invalid number of parameters.");
        return ITEM_FAIL;
    }
    com_scope com;
    if (!com.usable() || !set_security()) {
        set_result_message(result, "Cannot initialize COM library.");
        return ITEM_FAIL;
    }
    const char* name_space = get_request_param(request, 0);
    const char* query = get_request_param(request, 1);
    if (!query_first_value(name_space ? name_space : "", query ? query : "", result)) {
        set_result_message(result, "Cannot obtain WMI information.");
        return ITEM_FAIL;
    }
    return ITEM_OK;
}
