// Fetching against a real HTTP peer on loopback, local files and URL joins.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "InetFetch.h"
#include "InetHelpers.h"
#include "PyServer.h"

using namespace vxi;

namespace {

class Inet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(VXIinet_RESULT_SUCCESS, SBinetInit(nullptr, 0, nullptr, 0, L"vxi-test", 0, 0)); }
  void SetUp() override {
    ASSERT_GT(server.port(), 0);
    ASSERT_EQ(VXIinet_RESULT_SUCCESS, SBinetCreateResource(nullptr, nullptr, &inet));
  }
  void TearDown() override { SBinetDestroyResource(&inet); }
  PyServer server;
  VXIinetInterface *inet = nullptr;
};

}  // namespace

TEST_F(Inet, StatusRedirectAndLengthTable) {
  struct Case {
    const char *path;
    VXIinetResult rc;
    long status;
    long long size;
    const char *body;
    const char *absoluteEnd;
  } cases[] = {
      {"/hello.txt", VXIinet_RESULT_SUCCESS, 200, 5, "hello", "/hello.txt"},
      {"/redirect", VXIinet_RESULT_SUCCESS, 200, 5, "hello", "/hello.txt"},
      {"/status/404", VXIinet_RESULT_NOT_FOUND, 404, 10, "", "/status/404"},
      {"/status/500", VXIinet_RESULT_FETCH_ERROR, 500, 10, "", "/status/500"},
      {"/nolen", VXIinet_RESULT_SUCCESS, 200, 0, nullptr, "/nolen"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    Fetched f = fetch(inet, server.wurl(c.path));
    EXPECT_EQ(c.rc, f.rc);
    EXPECT_EQ(c.status, f.status());
    EXPECT_EQ(c.size, f.size());
    if (c.body) {
      EXPECT_EQ(c.body, f.body);
    }
    std::string abs = f.absolute();
    EXPECT_TRUE(abs.size() >= strlen(c.absoluteEnd) && abs.substr(abs.size() - strlen(c.absoluteEnd)) == c.absoluteEnd) << abs;
  }
  Fetched nolen = fetch(inet, server.wurl("/nolen"));
  EXPECT_EQ(5000u, nolen.body.size());
  EXPECT_EQ("text/plain", nolen.mime());
}

TEST_F(Inet, TimeOutIsItsOwnResult) {
  MapHandle props(VXIMapCreate());
  setInt(props.get(), INET_TIMEOUT_IO, 300);
  Fetched f = fetch(inet, server.wurl("/slow?s=5"), INET_METHOD_GET, props.get());
  EXPECT_EQ(VXIinet_RESULT_FETCH_TIMEOUT, f.rc);
}

TEST_F(Inet, BodiesOverTheLimitFail) {
  MapHandle props(VXIMapCreate());
  setInt(props.get(), INET_MAX_BYTES, 4000);
  EXPECT_EQ(VXIinet_RESULT_FETCH_ERROR, fetch(inet, server.wurl("/nolen"), INET_METHOD_GET, props.get()).rc);
  setInt(props.get(), INET_MAX_BYTES, 5000);
  EXPECT_EQ(VXIinet_RESULT_SUCCESS, fetch(inet, server.wurl("/nolen"), INET_METHOD_GET, props.get()).rc);
  EXPECT_EQ("hello", fetch(inet, server.wurl("/hello.txt")).body);  // the handle is fine afterwards
}

TEST_F(Inet, SubmitEncodings) {
  MapHandle props(VXIMapCreate());
  VXIMap *args = VXIMapCreate();
  setString(args, L"pin", L"1234");
  setString(args, L"say", L"x y&z");
  VXIMapSetProperty(props.get(), INET_URL_QUERY_ARGS, asValue(args));
  EXPECT_EQ("Q pin=1234&say=x%20y%26z", fetch(inet, server.wurl("/echo"), INET_METHOD_GET, props.get()).body);
  EXPECT_EQ("CT application/x-www-form-urlencoded\npin=1234&say=x%20y%26z",
            fetch(inet, server.wurl("/echo"), INET_METHOD_POST, props.get()).body);

  VXIbyte audio[4] = {0xFF, 0x7F, 0x00, 0x80};
  VXIMapSetProperty(args, L"rec", asValue(VXIContentCreate(L"audio/basic", audio, 4, nullptr, nullptr)));
  setString(props.get(), INET_SUBMIT_MIME_TYPE, INET_SUBMIT_MIME_TYPE_MULTIPART);
  std::string body = fetch(inet, server.wurl("/echo"), INET_METHOD_POST, props.get()).body;
  EXPECT_EQ(0u, body.find("CT multipart/form-data; boundary=")) << body;
  EXPECT_NE(std::string::npos, body.find("name=\"pin\"\r\n\r\n1234\r\n"));
  EXPECT_NE(std::string::npos, body.find("name=\"rec\"; filename=\"rec.ulaw\"\r\nContent-Type: audio/basic\r\n\r\n"
                                         "\xFF\x7F" + std::string(1, '\0') + "\x80\r\n"));
  EXPECT_EQ(2, server.count("POST /echo"));
}

TEST_F(Inet, CookieJarIsAVectorOfMaps) {
  fetch(inet, server.wurl("/setcookie"));
  VXIVector *jar = nullptr;
  VXIbool changed = 0;
  ASSERT_EQ(VXIinet_RESULT_SUCCESS, inet->GetCookieJar(inet, &jar, &changed));
  ASSERT_EQ(1u, VXIVectorLength(jar));
  auto *c = reinterpret_cast<const VXIMap *>(VXIVectorGetElement(jar, 0));
  EXPECT_EQ(L"sid", getString(c, INET_COOKIE_NAME));
  EXPECT_EQ(L"abc123", getString(c, INET_COOKIE_VALUE));
  EXPECT_EQ(L"127.0.0.1", getString(c, INET_COOKIE_DOMAIN));
  EXPECT_TRUE(changed);
  EXPECT_EQ("sid=abc123", fetch(inet, server.wurl("/getcookie")).body);

  // A jar handed back in is what goes out; an empty one clears.
  setString(const_cast<VXIMap *>(c), INET_COOKIE_VALUE, L"other");
  inet->SetCookieJar(inet, jar);
  EXPECT_EQ("sid=other", fetch(inet, server.wurl("/getcookie")).body);
  VXIVectorDestroy(&jar);
  VXIVector *empty = VXIVectorCreate();
  inet->SetCookieJar(inet, empty);
  VXIVectorDestroy(&empty);
  EXPECT_EQ("", fetch(inet, server.wurl("/getcookie")).body);
}

TEST_F(Inet, LocalFilesByPathAndFileUrl) {
  auto dir = std::filesystem::temp_directory_path() / ("vxi_inet_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "a b.vxml") << "<vxml/>";
  std::string plain = (dir / "a b.vxml").string();
  Fetched byPath = fetch(inet, fromUtf8(plain));
  EXPECT_EQ(VXIinet_RESULT_SUCCESS, byPath.rc);
  EXPECT_EQ("<vxml/>", byPath.body);
  EXPECT_EQ("application/voicexml+xml", byPath.mime());
  EXPECT_EQ(7, byPath.size());
  Fetched byUrl = fetch(inet, fromUtf8("file://" + (dir / "a%20b.vxml").string()));
  EXPECT_EQ("<vxml/>", byUrl.body);
  MapHandle props(VXIMapCreate());
  setString(props.get(), INET_URL_BASE, fromUtf8((dir / "other.vxml").string()));
  EXPECT_EQ("<vxml/>", fetch(inet, L"a b.vxml", INET_METHOD_GET, props.get()).body);
  EXPECT_EQ(VXIinet_RESULT_NOT_FOUND, fetch(inet, L"missing.vxml", INET_METHOD_GET, props.get()).rc);
  EXPECT_EQ(VXIinet_RESULT_FETCH_ERROR, fetch(inet, L"ftp://127.0.0.1/x").rc);
  std::filesystem::remove_all(dir);
}

TEST(InetUrl, ResolveTable) {
  struct Case {
    const char *base, *name, *want;
  } cases[] = {
      {"http://h:1/a/b.vxml", "c.vxml", "http://h:1/a/c.vxml"},
      {"http://h:1/a/b.vxml", "../c.vxml", "http://h:1/c.vxml"},
      {"http://h:1/a/b.vxml", "/x?y=1", "http://h:1/x?y=1"},
      {"http://h:1/a/b.vxml", "http://o/z", "http://o/z"},
      {"pages/main.vxml", "sub.vxml", "pages/sub.vxml"},
      {"file:///p/main.vxml", "../q/sub.vxml", "file:///q/sub.vxml"},
      {"", "x.vxml", "x.vxml"},
  };
  for (auto &c : cases) EXPECT_EQ(c.want, resolveUrl(c.base, c.name)) << c.base << " + " << c.name;
}
