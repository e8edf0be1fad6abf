#include "kvrsysinfo/item_settings.h"

#include <utility>

namespace {

item_settings& storage() {
    static item_settings settings;
    return settings;
}

// A plain pointer: per-thread storage without a destructor.
thread_local const item_settings* checking_with = nullptr;

}  // namespace

void set_item_settings(item_settings settings) { storage() = std::move(settings); }

const item_settings& get_item_settings() { return checking_with != nullptr ? *checking_with : storage(); }

item_settings_scope::item_settings_scope(const item_settings& settings) : previous_(checking_with) {
    checking_with = &settings;
}

item_settings_scope::~item_settings_scope() { checking_with = previous_; }
