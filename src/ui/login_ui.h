// The login form: a user name and a password for the servers that ask.
#pragma once

namespace nimb {

// Stores "username" and "password" in the root block when the form is
// finished: 0, ECANCELED, or the store's error.
int login_ui();

} // namespace nimb
