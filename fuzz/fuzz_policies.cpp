/* Feeds the input, as a port summary and as the value of a policy option, to the policy
 * readers. An accepted summary must write back to a text that reads the same; an accepted
 * policy must summarize to a summary that reads, print in descriptor form, survive redundancy
 * removal and leave no shared rule behind once freed. */
#define POLICIES_PRIVATE
#include "common/crypto/crypto.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "or/config/config.h"
#include "or/config/confparse.h"
#include "or/config/or_options_st.h"
#include "or/nodelist/policies.h"
#include "or/or.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace
{

void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "policies: %s\n", what);
        abort();
    }
}

// Runs its body on the first input only; the options and hash key then stay in place for the rest
// of the process.
void setup_once()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    /* Logging on, with no targets: the readers' warnings go nowhere. */
    init_logging(1);
    check(crypto_early_init() == 0, "cannot set up the hash key");
    or_options_t *o = options_new();
    o->command = CMD_VERIFY_CONFIG;
    o->DataDirectory = mox_strdup("/nonexistent/mox-fuzz-policies");
    o->ClientRejectInternalAddresses = 1;
    char *msg = nullptr;
    check(set_options(o, &msg) == 0, "cannot install options");
}

// Text that does not parse is a valid outcome and returns early. Otherwise the text is parsed,
// written, parsed and written again, and the two written forms are compared. The input itself is
// not compared, so an accepted spelling may differ from the written one.
void check_summary(const char *text)
{
    short_policy_t *p = parse_short_policy(text);
    if (!p)
        return;
    check(p->n_entries >= 1 && p->n_entries <= MAX_EXITPOLICY_SUMMARY_ENTRIES, "entry count");
    for (unsigned i = 0; i < p->n_entries; ++i)
        check(p->entries[i].min_port >= 1 && p->entries[i].min_port <= p->entries[i].max_port,
              "entry range");
    char *w = write_short_policy(p);
    short_policy_t *again = parse_short_policy(w);
    check(again != nullptr, "written summary does not read");
    char *w2 = write_short_policy(again);
    check(!strcmp(w, w2), "summary does not round-trip");
    // No address is given, so the answer rests on the port alone; 1 and 65535 are the ends of the
    // valid range.
    for (uint16_t port : {1, 80, 443, 65535}) {
        const addr_policy_result_t r = compare_mox_addr_to_short_policy(nullptr, port, p);
        check(r == ADDR_POLICY_PROBABLY_ACCEPTED || r == ADDR_POLICY_REJECTED, "summary answer");
    }
    mox_free(w);
    mox_free(w2);
    short_policy_free(p);
    short_policy_free(again);
}

void check_policy(const char *text)
{
    // Taken before parsing, so that rules already held elsewhere in the process do not upset the
    // comparison at the end.
    const unsigned before = policies_n_canonical();
    config_line_t line;
    // Zeroing leaves no following line, so the parser sees a single option line. The value is
    // borrowed from the caller and is not freed here.
    memset(&line, 0, sizeof(line));
    line.value = const_cast<char *>(text);
    smartlist_t *list = nullptr;
    if (parse_addr_policy(&line, &list, -1) == 0 && list) {
        for (sa_family_t family : {AF_INET, AF_INET6}) {
            char *s = policy_summarize(list, family);
            check(strlen(s) <= MAX_EXITPOLICY_SUMMARY_LEN, "summary too long");
            short_policy_t *sp = parse_short_policy(s);
            check(sp != nullptr, "summary does not read");
            short_policy_free(sp);
            mox_free(s);
        }
        char *dumped = policy_dump_to_string(list, 1, 1);
        mox_free(dumped);
        mox_addr_t a;
        mox_addr_from_ipv4h(&a, 0xc0000201);
        for (uint16_t port : {0, 80})
            (void)compare_mox_addr_to_addr_policy(&a, port, list);
        (void)compare_mox_addr_to_addr_policy(nullptr, 80, list);
        (void)exit_policy_is_general_exit(list);
        // Changes the list in place, so it comes after the calls that should see the policy as
        // parsed.
        exit_policy_remove_redundancies(list);
    }
    // Outside the branch, so that anything a failed parse left in the list is also released before
    // the count is compared.
    addr_policy_list_free(list);
    check(policies_n_canonical() == before, "shared rules left behind");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup_once();
    if (size > 8192)
        size = 8192;
    char *buf = (char *)mox_malloc(size + 1);
    // With an empty input data may be null, which memcpy must not be given even for zero bytes.
    if (size)
        memcpy(buf, data, size);
    // The readers take C strings, so a zero byte inside the input ends the text early.
    buf[size] = '\0';
    check_summary(buf);
    check_policy(buf);
    mox_free(buf);
    return 0;
}
