/* Runs the configuration-line parser over the input; whatever it accepts must write back as text
 * that reads back to the very same keys and values. */
#include "common/log.h"
#include "common/util.h"
#include "or/config/confparse.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{

void check_same(const config_line_t *a, const config_line_t *b)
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
    /* Bad input warns; the warnings of millions of inputs would only fill the disk. */
    static const bool quiet = (init_logging(1), true);
    (void)quiet;
    /* The text ends at its first NUL, as for any configuration text. */
    char *buf = (char *)mox_malloc(size + 1);
    memcpy(buf, data, size);
    buf[size] = '\0';

    config_line_t *lines = nullptr;
    if (config_get_lines(buf, &lines, 0) == 0) {
        char *out = config_lines_to_string(lines);
        config_line_t *again = nullptr;
        if (config_get_lines(out, &again, 0) < 0)
            abort();
        check_same(lines, again);
        /* Writing is stable: the text of the re-read lines is the same text. */
        char *out2 = config_lines_to_string(again);
        if (strcmp(out, out2))
            abort();
        mox_free(out2);
        mox_free(out);
        config_free_lines(again);
    }
    config_free_lines(lines);

    /* The extended form ("+key", "/key") must accept exactly what the plain form accepts. */
    config_line_t *plain = nullptr, *ext = nullptr;
    const int r1 = config_get_lines(buf, &plain, 0);
    const int r2 = config_get_lines(buf, &ext, 1);
    if (r1 != r2)
        abort();
    for (const config_line_t *l = ext; l; l = l->next) {
        if (l->command == CONFIG_LINE_CLEAR && l->value[0])
            abort();
    }
    config_free_lines(plain);
    config_free_lines(ext);

    mox_free(buf);
    return 0;
}
