/* A current options record for tests that exercise code reading get_options(). */
#ifndef MOX_TEST_SUPPORT_TEST_OPTIONS_H
#define MOX_TEST_SUPPORT_TEST_OPTIONS_H

/* Installs a fresh options record (every option at its default, not validated) for a one-shot
 * command with data_dir as its data directory, which need not exist: nothing is created, locked
 * or written there. Tests then adjust members
 * through get_options_mutable() and free the record with config_free_all(). A failure is a fatal
 * test failure (wrap the call in ASSERT_NO_FATAL_FAILURE to stop there). */
void install_test_options(const char *data_dir);

/* A new record with every default and then the configuration text assigned, not validated nor
 * installed; a text that does not assign is a test failure. Caller frees with or_options_free. */
struct or_options_t;
or_options_t *test_options_from_text(const char *text);

/* Parses the ports of text (after every default) and makes them the configured ports; a text
 * that does not parse is a test failure. */
void configure_ports(const char *text);

/* Once per process: runs the early crypto set-up unless a hash key is set already, sets up the event library and installs such
 * a record with a data directory that no longer exists. */
void install_test_options_once(void);

/* Sets a fixed process-wide hash key unless one is set, for tests of hash maps that need no
 * other start-up. */
void install_test_siphash_key(void);

#endif
