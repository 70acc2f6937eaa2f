/* Failures injected into the file operations of the document stores (the descriptor stores
 * and the microdescriptor cache), for the tests that show nothing is lost when a write, a
 * rename, a mapping or a journal append fails. Not part of the daemon. */
#ifndef MOX_TEST_SUPPORT_STORE_FAULTS_H
#define MOX_TEST_SUPPORT_STORE_FAULTS_H

/* Which operations fail while a store_faults exists; all off at first. */
struct store_faults {
    int write_fails = 0;   /* ENOSPC on the whole-file write */
    int replace_fails = 0; /* the rename fails with EXDEV */
    int map_fails = 0;     /* mapping fails with ENOMEM */
    int append_fails = 0;  /* the journal append writes half and fails with ENOSPC */
    int n_writes = 0;      /* whole-file writes attempted */
    int n_appends = 0;     /* journal appends attempted */

    /* Installs the injecting operations; the destructor puts the real ones back. One at a time. */
    store_faults();
    ~store_faults();
    store_faults(const store_faults &) = delete;
    store_faults &operator=(const store_faults &) = delete;
};

#endif
