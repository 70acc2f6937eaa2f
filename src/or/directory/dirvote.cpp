#include "or/directory/dirvote.h"

#include <cstring>

#include "common/maps.h"
#include "common/smartlist.h"
#include "or/nodelist/networkstatus.h"

/* interim: the authority does not vote yet. */
void dirvote_act(const or_options_t *options, time_t now)
{
    (void)options;
    (void)now;
}

/* interim: the authority does not vote yet. */
void dirvote_recalculate_timing(const or_options_t *options, time_t now)
{
    (void)options;
    (void)now;
}

int validate_recommended_package_line(const char *line)
{
    const char *cp = line;
    for (int part = 0; part < 4; ++part) {
        const char *end = strchr(cp, ' ');
        size_t len = end ? (size_t)(end - cp) : strlen(cp);
        if (len == 0)
            return 0;
        if (part < 3) {
            if (!end)
                return 0;
            cp = end + 1;
        } else if (end) {
            return 0;
        }
    }
    return 1;
}

void dirvote_free_all(void) {}
