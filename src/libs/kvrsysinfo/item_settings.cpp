#include "kvrsysinfo/item_settings.h"

#include <utility>

namespace {

item_settings& storage() {
    static item_settings settings;
    return settings;
}

}  // namespace

void set_item_settings(item_settings settings) { storage() = std::move(settings); }

const item_settings& get_item_settings() { return storage(); }
