// The relay world of the end-to-end tests (programs in a temporary user's folders, loopback
// clients), built into this program as well so both suites drive the relay the same way.
#include "e2e/E2eHarness.cpp"
