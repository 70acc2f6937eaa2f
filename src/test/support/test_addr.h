/* Addresses written as text in tests. */
#ifndef MOX_TEST_SUPPORT_TEST_ADDR_H
#define MOX_TEST_SUPPORT_TEST_ADDR_H

#include "common/address.h"

/* The address text names (IPv4, or IPv6 with or without brackets); a text that does not parse is
 * a test failure, and the address is then unspecified. */
mox_addr_t test_addr(const char *text);

#endif
