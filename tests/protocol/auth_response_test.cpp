#include "protocol/auth_response.hpp"

#include <gtest/gtest.h>

#include "protocol/admission.hpp"

namespace {

// The answer to each result code, byte for byte, as the worker sends it: the description that
// auth_description gives the code, prebuilt, and the same bytes when built afresh.
TEST(AuthResponse, TheFourAnswersByteForByte) {
  struct Case {
    int64_t result;
    size_t want_len;
    const char* want_json;
  } cases[] = {
      {0, 42, R"({"cmd":2,"result":0,"descript":"success"})"},
      {1, 60, R"({"cmd":2,"result":1,"descript":"parse auth request failed"})"},
      {2, 58, R"({"cmd":2,"result":2,"descript":"check secret key failed"})"},
      {3, 62, R"j({"cmd":2,"result":3,"descript":"reached maximum capacity(2)"})j"},
  };
  for (const Case& c : cases) {
    const std::string_view desc = auth_description(c.result);
    const std::string* prebuilt = prebuilt_auth_response(c.result, desc);
    ASSERT_NE(prebuilt, nullptr) << c.result;
    EXPECT_EQ(prebuilt->size(), c.want_len);
    EXPECT_EQ(*prebuilt, std::string("\xFF") + c.want_json);
    EXPECT_EQ(encode_auth_response({RELAY_AUTH_RESPONSE, c.result, std::string(desc)}), *prebuilt);
  }
  // Any other pair is not one of the four and is built when it is sent.
  EXPECT_EQ(prebuilt_auth_response(0, auth_description(RELAY_RESULT_FULL)), nullptr);
  EXPECT_EQ(prebuilt_auth_response(4, ""), nullptr);
}

TEST(AuthResponse, DescriptionIsWrittenAsSafeJsonString) {
  struct Case {
    std::string desc;
    const char* want;
  } cases[] = {
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"x\xFFy\xC3", R"("x\ufffdy\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
  };
  for (const Case& c : cases) {
    std::string out;
    write_auth_response_json({2, -1, c.desc}, &out);
    EXPECT_EQ(out, std::string(R"({"cmd":2,"result":-1,"descript":)") + c.want + "}");
  }
}

}  // namespace
