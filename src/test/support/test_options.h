/* A current options record for tests that exercise code reading get_options(). */
#ifndef MOX_TEST_SUPPORT_TEST_OPTIONS_H
#define MOX_TEST_SUPPORT_TEST_OPTIONS_H

/* Once per process: sets up the event library and installs an options record for a one-shot
 * command whose data directory does not exist, so nothing is locked or written. Tests then
 * adjust members through get_options_mutable(). */
void install_test_options_once(void);

#endif
