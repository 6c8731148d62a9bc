// Built into celld of the sanitizer build only (build-asan/): the options
// AddressSanitizer, LeakSanitizer and UBSan start with. The daemon's stderr
// goes nowhere, and some stories start celld with a reduced environment, so
// every report goes to a file of CELLD_SANITIZER_LOG.<pid> whatever the
// environment; scripts/test-sanitized fails when one appears. ASAN_OPTIONS
// and UBSAN_OPTIONS still override these.
extern "C" {
__attribute__((visibility("default"), used)) const char *__asan_default_options(void);
__attribute__((visibility("default"), used)) const char *__ubsan_default_options(void);
__attribute__((visibility("default"), used)) const char *__lsan_default_options(void);
}

#define CELLD_LOG_OPTION "log_path=" CELLD_SANITIZER_LOG

const char *__asan_default_options(void)
{
    return CELLD_LOG_OPTION ":halt_on_error=1:detect_leaks=1:strict_string_checks=1"
                            ":detect_stack_use_after_return=1:check_initialization_order=1";
}

const char *__ubsan_default_options(void)
{
    return CELLD_LOG_OPTION ":print_stacktrace=1:halt_on_error=1";
}

const char *__lsan_default_options(void)
{
    return CELLD_LOG_OPTION;
}
