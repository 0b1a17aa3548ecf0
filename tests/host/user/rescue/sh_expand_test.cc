// Word expansion on hostile words: random mixes of quotes, backslashes and parameter forms
// always end (with fields or a reported bad substitution), and the sanitizer build checks
// every access on the way. Command substitution has no kernel here and yields nothing.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "sh.h"

namespace {

TEST(sh_expand, random_words_always_end) {
    const char alphabet[] = "ab $${}:-=+?#@*!'\"\\`()[]x*?/.19";
    std::mt19937 rng(7);
    for (int round = 0; round < 3000; ++round) {
        std::string w;
        size_t n = rng() % 40;
        for (size_t k = 0; k < n; ++k) w += alphabet[rng() % (sizeof(alphabet) - 1)];
        if (w.find('`') != std::string::npos || w.find("$(") != std::string::npos) continue;
        sh_strvec out{};
        sh_expand_word(w.c_str(), &out, (round & 1) != 0);
        for (int i = 0; i < out.n; ++i) ASSERT_NE(out.v[i], nullptr) << w;
        sh_strvec_free(&out);
    }
}

}  // namespace
