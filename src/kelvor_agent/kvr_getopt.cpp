#include "kelvor_agent/kvr_getopt.h"

#include <cstring>
#include <string>

#include "kvrlog/log.h"

const char* kvr_optarg = nullptr;
int kvr_optind = 1;

namespace {

// Position inside a word of grouped short options; 0 when between words.
int group_position = 0;
bool options_ended = false;

int scan_long(int argc, char** argv, const kvr_option* long_options, int* long_index) {
    const char* word = argv[kvr_optind] + 2;
    ++kvr_optind;
    const char* equals = strchr(word, '=');
    size_t name_len = equals != nullptr ? static_cast<size_t>(equals - word) : strlen(word);

    for (int i = 0; long_options[i].name != nullptr; ++i) {
        const kvr_option& option = long_options[i];
        if (strlen(option.name) != name_len || strncmp(option.name, word, name_len) != 0) continue;
        if (long_index != nullptr) *long_index = i;
        if (option.has_arg == 0) {
            if (equals != nullptr) {
                print_error("kvr_option `--%s' doesn't allow an argument", option.name);
                return 0;
            }
            return option.val;
        }
        if (equals != nullptr) {
            kvr_optarg = equals + 1;
        } else if (kvr_optind < argc) {
            kvr_optarg = argv[kvr_optind++];
        } else {
            print_error("kvr_option `--%s%s' requires an argument", option.name, "");
            return 0;
        }
        return option.val;
    }
    print_error("unrecognized kvr_option `--%s'", word);
    return 0;
}

int scan_short(int argc, char** argv, const char* short_options) {
    const char* word = argv[kvr_optind];
    char c = word[group_position++];
    bool word_done = word[group_position] == '\0';
    const char* option_entry = c != ':' ? strchr(short_options, c) : nullptr;

    if (option_entry == nullptr) {
        if (word_done) {
            ++kvr_optind;
            group_position = 0;
        }
        print_error("illegal kvr_option -- %c", c);
        return 0;
    }
    if (option_entry[1] != ':') {
        if (word_done) {
            ++kvr_optind;
            group_position = 0;
        }
        return c;
    }
    // The argument is the rest of this word, or else the next word.
    const char* rest = word + group_position;
    ++kvr_optind;
    group_position = 0;
    if (!word_done) {
        kvr_optarg = rest;
    } else if (kvr_optind < argc) {
        kvr_optarg = argv[kvr_optind++];
    } else {
        print_error("kvr_option requires an argument -- %c", c);
        return 0;
    }
    return c;
}

}  // namespace

void kvr_getopt_reset() {
    kvr_optarg = nullptr;
    kvr_optind = 1;
    group_position = 0;
    options_ended = false;
}

int kvr_getopt_long(int argc, char** argv, const char* short_options, const kvr_option* long_options,
                    int* long_index) {
    kvr_optarg = nullptr;
    if (group_position > 0) return scan_short(argc, argv, short_options);

    // Words that are not options are passed over: they count as moved behind
    // the options and are ignored.
    while (!options_ended && kvr_optind < argc) {
        const char* word = argv[kvr_optind];
        if (strcmp(word, "--") == 0) {
            options_ended = true;
            break;
        }
        if (word[0] == '-' && word[1] != '\0') {
            if (word[1] == '-') return scan_long(argc, argv, long_options, long_index);
            group_position = 1;
            return scan_short(argc, argv, short_options);
        }
        ++kvr_optind;
    }
    return -1;
}
