// Parses an upload body (a router descriptor followed by its extra-info document) with the
// daemon's own parsers: the descriptor's signatures, and the extra-info document's signature by
// the descriptor's identity key. Exits 0 when both parse and fit each other.
#include <cstdio>
#include <string>

#include "common/crypto/crypto.h"
#include "common/files.h"
#include "common/maps.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "or/nodelist/extrainfo_st.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/routerlist_admit.h"
#include "or/nodelist/routerparse.h"
#include "support/test_options.h"

// Reads the file named by the sole argument, splits it where the second document starts, and
// parses the descriptor first, because the extra-info parser looks up the signing router in a map
// keyed by identity digest. The result starts as failure and becomes 0 only after the last check;
// wrong usage exits with 2.
int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s UPLOAD_FILE\n", argv[0]);
        return 2;
    }
    if (crypto_early_init() < 0)
        return 1;
    char *body = read_file_to_str(argv[1], 0, nullptr);
    if (!body) {
        fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    install_test_options("/nonexistent-mox-check-upload");
    const std::string text(body);
    const size_t ei_at = text.find("\nextra-info ");
    // The match begins at the newline before the keyword, so with a match at offset 900 the
    // descriptor ends, and the extra-info document starts, at 901.
    const char *desc_end = ei_at == std::string::npos ? nullptr : body + ei_at + 1;
    routerinfo_t *ri = router_parse_entry_from_string(body, desc_end, 0, 0, nullptr, nullptr);
    int rc = 1;
    if (!ri) {
        fprintf(stderr, "the descriptor does not parse\n");
    } else if (ei_at == std::string::npos) {
        fprintf(stderr, "no extra-info document\n");
    } else {
        digestmap_t *map = digestmap_new();
        digestmap_set(map, ri->cache_info.identity_digest, ri);
        extrainfo_t *ei =
            extrainfo_parse_entry_from_string(body + ei_at + 1, nullptr, 0, map, nullptr);
        // Stays null when bad_sig is set, since the compatibility check is then skipped; the
        // message falls back to "bad sig".
        const char *msg = nullptr;
        if (!ei)
            fprintf(stderr, "the extra-info document does not parse\n");
        else if (ei->bad_sig || routerinfo_incompatible_with_extrainfo(ri->identity_pkey, ei,
                                                                       &ri->cache_info, &msg))
            fprintf(stderr, "the extra-info document does not fit: %s\n", msg ? msg : "bad sig");
        else
            rc = 0;
        extrainfo_free(ei);
        // No free function is passed because the map's one value is ri, which is freed below.
        digestmap_free(map, nullptr);
    }
    routerinfo_free(ri);
    mox_free(body);
    if (rc == 0)
        printf("upload parses\n");
    return rc;
}
