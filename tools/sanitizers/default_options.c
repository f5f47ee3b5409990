// Linked into every program of a sanitized build. Programs started from a cleared environment
// (the computer connector and the capture helper it starts) see none of the *SAN_OPTIONS the test
// command sets, so each program carries the repository's suppression files as its defaults; the
// environment still overrides them.

#ifndef PARVEL_SANITIZER_DIR
#error "PARVEL_SANITIZER_DIR names the folder of the suppression files"
#endif

const char* __lsan_default_options(void);
const char* __ubsan_default_options(void);
const char* __tsan_default_options(void);

const char* __lsan_default_options(void)
{
    return "suppressions=" PARVEL_SANITIZER_DIR "/lsan.supp:print_suppressions=0";
}

const char* __ubsan_default_options(void)
{
    return "suppressions=" PARVEL_SANITIZER_DIR "/ubsan.supp:print_stacktrace=1";
}

const char* __tsan_default_options(void)
{
    return "suppressions=" PARVEL_SANITIZER_DIR "/tsan.supp";
}
