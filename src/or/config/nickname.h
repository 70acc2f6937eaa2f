/* The nickname rules: what a relay may be called, and how a relay is named by its identity
 * digest. They read only the text they are given, so options, documents and paths share them. */
#ifndef MOX_OR_CONFIG_NICKNAME_H
#define MOX_OR_CONFIG_NICKNAME_H

/* 1 to 19 ASCII letters or digits. s must not be null. */
int is_legal_nickname(const char *s);
/* A legal nickname, or "$" and a hexadecimal identity digest (optionally followed by "=" or "~"
 * and a legal nickname). */
int is_legal_nickname_or_hexdigest(const char *s);
/* Exactly 40 hexadecimal digits, optionally after "$". */
int is_legal_hexdigest(const char *s);

#endif
