/* The inflated form of a zlib-format answer, for tests that read what a server sent. */
#ifndef MOX_TEST_SUPPORT_INFLATE_TEXT_H
#define MOX_TEST_SUPPORT_INFLATE_TEXT_H

#include <string>

/* The whole text of z (one complete zlib stream), or "<bad stream>". */
std::string inflate_text(const std::string &z);

#endif
