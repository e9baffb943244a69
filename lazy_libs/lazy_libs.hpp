#pragma once
// libcurl and libcrypto are loaded when first needed, not with the program:
// with their own dependencies (TLS, LDAP, SSH) they take about ten
// milliseconds to load, before main and so before the sidecar can start.
// curl.cpp and crypto.cpp define the functions of theirs this program calls
// and forward them to the loaded library; a new call needs a line there.
#include <optional>
#include <string>

namespace halvi::lazy_libs {

// Each loads its library once; later calls wait for that load. Answers why
// it could not be loaded, or nothing. Without its library every function
// fails as on a missing handle (curl_easy_init and EVP_MD_CTX_new answer
// null, CRYPTO_memcmp answers "different").
std::optional<std::string> load_curl();
std::optional<std::string> load_crypto();

}  // namespace halvi::lazy_libs
