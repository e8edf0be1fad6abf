// Command-line option scanner: short options with grouping and attached
// arguments, long options spelled in full with "=value" or the next word,
// non-options passed over, "--" ending the options.
#pragma once

struct kvr_option {
    const char* name;
    int has_arg;  // 0 none, 1 required
    int* flag;    // always null here
    int val;      // the equivalent short option character
};

extern const char* kvr_optarg;  // argument of the option just returned
extern int kvr_optind;          // next word to scan; 1 at start

// The option character, -1 when the options are exhausted, 0 for an unknown
// option, a missing argument or an argument to a long option that takes none.
// Errors are printed with print_error.
int kvr_getopt_long(int argc, char** argv, const char* short_options, const kvr_option* long_options,
                    int* long_index);

// Starts a new scan (tests parse several command lines in one process).
void kvr_getopt_reset();
