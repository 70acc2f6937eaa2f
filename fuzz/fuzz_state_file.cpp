/* Reads the input as a state file; whatever it accepts must save as text that reads back to the
 * same record, unknown lines included, and saves again to the very same text. */
#define STATEFILE_PRIVATE
#include "common/util.h"
#include "or/config/confparse.h"
#include "or/config/statefile.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{

/* A fixed time, so that the header is the same in both writes. */
constexpr time_t SAVED_AT = 1500000000;

void check_same_lines(const config_line_t *a, const config_line_t *b)
{
    for (; a && b; a = a->next, b = b->next) {
        if (strcmp(a->key, b->key) || strcmp(a->value, b->value))
            abort();
    }
    if (a || b)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* The text ends at its first NUL, as the loader would see it. */
    char *buf = (char *)mox_malloc(size + 1);
    memcpy(buf, data, size);
    buf[size] = '\0';

    or_state_t *state = nullptr;
    if (or_state_parse(buf, &state) == OR_STATE_PARSE_OK) {
        char *text = or_state_format(state, SAVED_AT);
        or_state_t *again = nullptr;
        if (or_state_parse(text, &again) != OR_STATE_PARSE_OK)
            abort();
        check_same_lines(state->ExtraLines, again->ExtraLines);
        check_same_lines(state->EntryGuards, again->EntryGuards);
        check_same_lines(state->TransportProxies, again->TransportProxies);
        check_same_lines(state->BuildtimeHistogram, again->BuildtimeHistogram);
        char *text2 = or_state_format(again, SAVED_AT);
        if (strcmp(text, text2))
            abort();
        mox_free(text2);
        mox_free(text);
        or_state_free(again);
    }
    or_state_free(state);
    mox_free(buf);
    return 0;
}
