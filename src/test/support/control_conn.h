/* Control connections for tests: real connections of the connection array over a socket pair,
 * fed through their input buffer, with their replies read back from the output buffer. */
#ifndef MOX_TEST_SUPPORT_CONTROL_CONN_H
#define MOX_TEST_SUPPORT_CONTROL_CONN_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/compat_socket.h"

struct control_connection_t;

/* A fixture with options installed on a fresh temporary data directory, the connection lists,
 * and the signal raiser recorded instead of handled. */
class ControlConnTest : public ::testing::Test
{
  protected:
    std::string dir_;
    /* The current connection (borrowed; freed with the connection array). */
    control_connection_t *conn_ = nullptr;
    /* The other end of the current connection's socket pair. */
    int peer_ = -1;
    /* The signals raised, in order. */
    static std::vector<int> raised_;

    void SetUp() override;
    void TearDown() override;

    /* Replaces the current connection by a new one waiting for authentication. */
    void new_conn();
    /* Appends input to the connection's input buffer and processes it; returns the replies that
     * it produced (taken off the output buffer). *result gets the processing result. */
    std::string feed(const std::string &input, int *result = nullptr);
    /* Whether the current connection is marked, and to be held open until flushed. */
    bool marked() const;
    bool held_open() const;
    int state() const;

    /* Cookie authentication on, with a fresh cookie; the cookie as 64 hexadecimal digits. */
    void enable_cookie();
    std::string cookie_hex() const;
    /* Authenticates the current connection with the cookie (enabling it when needed). */
    void authenticate();
    /* Adds a HashedControlPassword line. */
    void set_password(const std::string &value);

  private:
    static void record_signal(int sig);
};

/* An authenticated connection of a client with an address map and client streams made by the
 * test (registered through client_stream_new with peers_), all freed after each test. */
class ControlClientTest : public ControlConnTest
{
  protected:
    std::vector<mox_socket_t> peers_;

    void SetUp() override;
    void TearDown() override;
};

/* "16:" and the hexadecimal specifier and key of password, computed the long way. */
std::string control_test_hashed_password(const std::string &password);

#endif
