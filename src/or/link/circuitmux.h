/* The circuit multiplexer of a channel: which circuit's cells go out next. */
#ifndef MOX_OR_LINK_CIRCUITMUX_H
#define MOX_OR_LINK_CIRCUITMUX_H

#include <cstdint>

/* A multiplexer of one channel. */
struct circuitmux_t;

/* A policy that orders a multiplexer's circuits. */
struct circuitmux_policy_t {
    uint32_t magic;
    const char *name;
};

#endif
