/* Parsing of directory documents. */
#ifndef MOX_OR_NODELIST_ROUTERPARSE_H
#define MOX_OR_NODELIST_ROUTERPARSE_H

/* Logs how many distinct digests the parser computed, at severity. */
void dump_distinct_digest_count(int severity);

#endif
