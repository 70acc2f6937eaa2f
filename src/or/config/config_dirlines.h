/* The directory-server, bridge and transport lines: DirAuthority, FallbackDir, Bridge,
 * ClientTransportPlugin and ServerTransportPlugin, ServerTransportListenAddr and
 * ServerTransportOptions. */
#ifndef MOX_OR_CONFIG_CONFIG_DIRLINES_H
#define MOX_OR_CONFIG_CONFIG_DIRLINES_H

#include "common/util.h"
#include "or/or.h"

struct smartlist_t;

/* Parses a DirAuthority-style line; unless validate_only, an authority whose kinds meet
 * required_type (0: any) is added to the directory-server list. 0 (a skipped line too) or -1
 * after a warning. */
MOX_MUST_CHECK int parse_dir_authority_line(const char *line, dirinfo_type_t required_type,
                                            int validate_only);
/* Parses a FallbackDir line; unless validate_only, the fallback is added to the
 * directory-server list. 0, or -1 after a warning. */
MOX_MUST_CHECK int parse_dir_fallback_line(const char *line, int validate_only);
/* The parsed Bridge line, or null after a warning. Caller frees with bridge_line_free. */
bridge_line_t *parse_bridge_line(const char *line);
/* Frees bridge_line, its transport name and its SOCKS arguments; null is accepted. */
void bridge_line_free_(bridge_line_t *bridge_line);
#define bridge_line_free(bl)                                                                       \
    do {                                                                                           \
        bridge_line_free_(bl);                                                                     \
        (bl) = nullptr;                                                                            \
    } while (0)
/* Parses a ClientTransportPlugin (server 0) or ServerTransportPlugin (server 1) line checked
 * against options; unless validate_only, registers the transport or kickstarts the managed
 * proxy. 0, or -1 after a warning. */
MOX_MUST_CHECK int parse_transport_line(const or_options_t *options, const char *line,
                                        int validate_only, int server);
/* The address-and-port text of a ServerTransportListenAddr line for transport (any when
 * null), or null (after a warning when the line is bad). Caller frees. */
char *get_bindaddr_from_transport_listen_line(const char *line, const char *transport);
/* The key=value items of a ServerTransportOptions line for transport (any when null), or null
 * (after a warning when the line is bad). Caller frees the list and its strings. */
smartlist_t *get_options_from_transport_options_line(const char *line, const char *transport);
/* The first address configured for transport among the current ServerTransportListenAddr
 * lines, or null. Caller frees. */
char *get_transport_bindaddr_from_config(const char *transport);
/* The first option list configured for transport among the current ServerTransportOptions
 * lines, or null when none. Caller frees the list and its strings. */
smartlist_t *get_options_for_server_transport(const char *transport);

#endif
