// Fetching against a real HTTP peer on loopback, local files and URL joins.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "InetFetch.h"
#include "InetHelpers.h"
#include "PyServer.h"
#include "VxiUri.h"

using namespace vxi;

namespace {

// Drives the fetch library end to end: each test gets its own server and a session without a
// cache, so that each fetch of a server URL really goes out. Settings are made once for the suite
// and varied for single requests through property maps. Results are read from the returned code,
// body and info map, and from the server's log where it matters what was sent or not sent. The URL
// tests at the end are plain text tables and need neither server nor session.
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
    // The failed rows still report 10 bytes, the length the server announced, though no body is
    // read. /nolen announces none and reports 0, which is not the number of bytes that arrive.
    EXPECT_EQ(c.size, f.size());
    if (c.body) {
      EXPECT_EQ(c.body, f.body);
    }
    std::string abs = f.absolute();
    // Compares only the end, because the port differs from run to run. For /redirect this shows
    // that the name reported is that of the final document.
    EXPECT_TRUE(abs.size() >= strlen(c.absoluteEnd) && abs.substr(abs.size() - strlen(c.absoluteEnd)) == c.absoluteEnd) << abs;
  }
  Fetched nolen = fetch(inet, server.wurl("/nolen"));
  EXPECT_EQ(5000u, nolen.body.size());
  EXPECT_EQ("text/plain", nolen.mime());
}

TEST_F(Inet, TimeOutIsItsOwnResult) {
  MapHandle props(VXIMapCreate());
  // The limit of 300 runs out before /slow answers. The result has to be the time-out code and not
  // the general fetch error, so that callers can tell them apart.
  setInt(props.get(), INET_TIMEOUT_IO, 300);
  Fetched f = fetch(inet, server.wurl("/slow?s=5"), INET_METHOD_GET, props.get());
  EXPECT_EQ(VXIinet_RESULT_FETCH_TIMEOUT, f.rc);
}

TEST_F(Inet, BodiesOverTheLimitFail) {
  MapHandle props(VXIMapCreate());
  // /nolen sends 5000 bytes without announcing a length, so the limit has to be noticed as the
  // data comes in. The code checked is the one from Open, so the failure shows there and not in a
  // later read.
  setInt(props.get(), INET_MAX_BYTES, 4000);
  EXPECT_EQ(VXIinet_RESULT_FETCH_ERROR, fetch(inet, server.wurl("/nolen"), INET_METHOD_GET, props.get()).rc);
  // The limit is inclusive: exactly 5000 bytes still pass.
  setInt(props.get(), INET_MAX_BYTES, 5000);
  EXPECT_EQ(VXIinet_RESULT_SUCCESS, fetch(inet, server.wurl("/nolen"), INET_METHOD_GET, props.get()).rc);
  EXPECT_EQ("hello", fetch(inet, server.wurl("/hello.txt")).body);  // the handle is fine afterwards
}

TEST_F(Inet, SubmitEncodings) {
  MapHandle props(VXIMapCreate());
  VXIMap *args = VXIMapCreate();
  setString(args, L"pin", L"1234");
  // The space and the ampersand must be escaped, as %20 and %26, or the value would break up the
  // argument list. GET puts the text in the query and POST puts the same text in the body.
  setString(args, L"say", L"x y&z");
  VXIMapSetProperty(props.get(), INET_URL_QUERY_ARGS, asValue(args));
  EXPECT_EQ("Q pin=1234&say=x%20y%26z", fetch(inet, server.wurl("/echo"), INET_METHOD_GET, props.get()).body);
  EXPECT_EQ("CT application/x-www-form-urlencoded\npin=1234&say=x%20y%26z",
            fetch(inet, server.wurl("/echo"), INET_METHOD_POST, props.get()).body);

  // The zero byte in the middle shows that the recording is sent by its length and not cut off as
  // a C string would be.
  VXIbyte audio[4] = {0xFF, 0x7F, 0x00, 0x80};
  // The map was handed to props above, yet this addition reaches the next request: props holds
  // this very map, not a copy.
  VXIMapSetProperty(args, L"rec", asValue(VXIContentCreate(L"audio/basic", audio, 4, nullptr, nullptr)));
  setString(props.get(), INET_SUBMIT_MIME_TYPE, INET_SUBMIT_MIME_TYPE_MULTIPART);
  std::string body = fetch(inet, server.wurl("/echo"), INET_METHOD_POST, props.get()).body;
  // The boundary itself is chosen by the library, so only the text before it is checked.
  EXPECT_EQ(0u, body.find("CT multipart/form-data; boundary=")) << body;
  EXPECT_NE(std::string::npos, body.find("name=\"pin\"\r\n\r\n1234\r\n"));
  // The zero byte is added as a std::string, because a literal that contained it would end there
  // when converted.
  EXPECT_NE(std::string::npos, body.find("name=\"rec\"; filename=\"rec.ulaw\"\r\nContent-Type: audio/basic\r\n\r\n"
                                         "\xFF\x7F" + std::string(1, '\0') + "\x80\r\n"));
  // One form post and one multipart post; the GET to the same path is logged under its own method.
  EXPECT_EQ(2, server.count("POST /echo"));
}

TEST_F(Inet, CookieJarIsAVectorOfMaps) {
  fetch(inet, server.wurl("/setcookie"));
  VXIVector *jar = nullptr;
  VXIbool changed = 0;
  ASSERT_EQ(VXIinet_RESULT_SUCCESS, inet->GetCookieJar(inet, &jar, &changed));
  ASSERT_EQ(1u, VXIVectorLength(jar));
  // Borrowed from the jar, so it is valid until the jar is destroyed.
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
  // An empty jar replaces the old cookies instead of being ignored.
  EXPECT_EQ("", fetch(inet, server.wurl("/getcookie")).body);
}

TEST_F(Inet, CookieJarBeforeAnyRequest) {
  // A fresh session: an empty jar, nothing changed, no cookie sent.
  VXIVector *jar = nullptr;
  // Starts as true so that the false below proves the call wrote it, even with no request made
  // yet.
  VXIbool changed = 1;
  ASSERT_EQ(VXIinet_RESULT_SUCCESS, inet->GetCookieJar(inet, &jar, &changed));
  EXPECT_EQ(0u, VXIVectorLength(jar));
  EXPECT_FALSE(changed);
  VXIVectorDestroy(&jar);
  VXIVector *empty = VXIVectorCreate();
  EXPECT_EQ(VXIinet_RESULT_SUCCESS, inet->SetCookieJar(inet, empty));
  VXIVectorDestroy(&empty);
  EXPECT_EQ("", fetch(inet, server.wurl("/getcookie")).body);

  // A jar handed to another fresh session goes out with its first request.
  VXIinetInterface *other = nullptr;
  ASSERT_EQ(VXIinet_RESULT_SUCCESS, SBinetCreateResource(nullptr, nullptr, &other));
  VXIVector *given = VXIVectorCreate();
  VXIMap *cookie = VXIMapCreate();
  setString(cookie, INET_COOKIE_NAME, L"sid");
  setString(cookie, INET_COOKIE_VALUE, L"given");
  setString(cookie, INET_COOKIE_DOMAIN, L"127.0.0.1");
  VXIVectorAddElement(given, asValue(cookie));
  EXPECT_EQ(VXIinet_RESULT_SUCCESS, other->SetCookieJar(other, given));
  // Destroyed before the first request, and the cookie still goes out: the session does not depend
  // on the caller's vector after SetCookieJar returns.
  VXIVectorDestroy(&given);
  EXPECT_EQ("sid=given", fetch(other, server.wurl("/getcookie")).body);
  ASSERT_EQ(VXIinet_RESULT_SUCCESS, other->GetCookieJar(other, &jar, &changed));
  EXPECT_EQ(1u, VXIVectorLength(jar));
  // The jar has one cookie but is unchanged, since the caller supplied it and no server altered
  // it.
  EXPECT_FALSE(changed);
  VXIVectorDestroy(&jar);
  SBinetDestroyResource(&other);
}

TEST_F(Inet, LocalFilesByPathAndFileUrl) {
  auto dir = std::filesystem::temp_directory_path() / ("vxi_inet_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The space in the name matters: a plain path takes it as it is, while the file URL below writes
  // it as %20 and has to be decoded.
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
  // other.vxml does not exist and need not; just its folder is used to find the relative name.
  setString(props.get(), INET_URL_BASE, fromUtf8((dir / "other.vxml").string()));
  EXPECT_EQ("<vxml/>", fetch(inet, L"a b.vxml", INET_METHOD_GET, props.get()).body);
  EXPECT_EQ(VXIinet_RESULT_NOT_FOUND, fetch(inet, L"missing.vxml", INET_METHOD_GET, props.get()).rc);
  // A scheme the library does not fetch is an error, not a missing document.
  EXPECT_EQ(VXIinet_RESULT_FETCH_ERROR, fetch(inet, L"ftp://127.0.0.1/x").rc);
  std::filesystem::remove_all(dir);
}

// What a local name finds: the file's bytes whole (zeros, more than one
// read), or not found for what is no regular file (a FIFO without a writer
// too: its open does not wait), or an error for a file over the limit.
TEST_F(Inet, LocalFilesWholeOrRefusedTable) {
  auto dir = std::filesystem::temp_directory_path() / ("vxi_inet_kinds_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "folder");
  std::string binary;
  // Byte values run from 0 to 250, zeros included. As 251 does not divide the 1000-byte reads of
  // the helper, a block lost, repeated or out of place would change the content.
  for (int i = 0; i < 10000; ++i) binary += static_cast<char>(i % 251);
  std::ofstream(dir / "binary.wav", std::ios::binary) << binary;
  std::ofstream(dir / "empty.vxml");
  // A plain blocking open of a FIFO for reading waits for a writer, so a wrong order of checks
  // would hang the test here.
  ASSERT_EQ(0, mkfifo((dir / "fifo.vxml").c_str(), 0600));
  struct Row {
    const char *name;
    long maxBytes;  // 0: the default
    VXIinetResult rc;
    long status;  // -1: none given
    std::string body;
  } rows[] = {
      {"binary.wav", 0, VXIinet_RESULT_SUCCESS, 200, binary},
      {"binary.wav", 10000, VXIinet_RESULT_SUCCESS, 200, binary},
      {"binary.wav", 9999, VXIinet_RESULT_FETCH_ERROR, -1, ""},
      {"empty.vxml", 0, VXIinet_RESULT_SUCCESS, 200, ""},
      {"missing.vxml", 0, VXIinet_RESULT_NOT_FOUND, 404, ""},
      {"folder", 0, VXIinet_RESULT_NOT_FOUND, 404, ""},
      {"fifo.vxml", 0, VXIinet_RESULT_NOT_FOUND, 404, ""},
      {"binary.wav/below", 0, VXIinet_RESULT_NOT_FOUND, 404, ""},
  };
  for (const Row &row : rows) {
    MapHandle props(VXIMapCreate());
    // 0 leaves the property out. The two explicit limits sit on either side of the edge: 10000
    // lets the 10,000 byte file through and 9999 refuses it.
    if (row.maxBytes > 0) setInt(props.get(), INET_MAX_BYTES, row.maxBytes);
    Fetched f = fetch(inet, fromUtf8((dir / row.name).string()), INET_METHOD_GET, props.get());
    EXPECT_EQ(row.rc, f.rc) << row.name << " " << row.maxBytes;
    // Local files report statuses as HTTP would, 200 or 404; a file over the limit gives none,
    // hence -1.
    EXPECT_EQ(row.status, f.status()) << row.name << " " << row.maxBytes;
    // Compared by hand so that a failure prints the size and not 10,000 binary bytes.
    EXPECT_TRUE(f.body == row.body) << row.name << ": " << f.body.size() << " bytes";
  }
  std::filesystem::remove_all(dir);
}

TEST_F(Inet, TimeOutOfNoneTimesOutAtOnceUnlessTheDocumentIsAtHand) {
  auto dir = std::filesystem::temp_directory_path() / ("vxi_inet0_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "here.vxml") << "<vxml/>";
  MapHandle props(VXIMapCreate());
  // Zero is a real limit, not "no limit": a document that needs the network fails at once, while
  // one on the local disk is still read.
  setInt(props.get(), INET_TIMEOUT_IO, 0);
  EXPECT_EQ(VXIinet_RESULT_FETCH_TIMEOUT, fetch(inet, server.wurl("/hello.txt"), INET_METHOD_GET, props.get()).rc);
  // The result alone could come from a request given up early; the log shows that none was
  // answered.
  EXPECT_EQ(0, server.count("GET /hello.txt")) << "nothing was asked for";
  EXPECT_EQ("<vxml/>", fetch(inet, fromUtf8((dir / "here.vxml").string()), INET_METHOD_GET, props.get()).body);
  std::filesystem::remove_all(dir);
}

// A base from the network never leads to the host's files: relative names
// stay on the page's server, file: URLs are refused before anything opens.
TEST_F(Inet, PagesFromTheNetworkNeverOpenLocalFiles) {
  auto dir = std::filesystem::temp_directory_path() / ("vxi_inet_local_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "secret.txt") << "local secret";
  const std::string secret = (dir / "secret.txt").string();
  MapHandle remote(VXIMapCreate());
  // The base makes these requests count as coming from a page on the test server.
  setString(remote.get(), INET_URL_BASE, server.wurl("/app/page.vxml"));
  struct Case {
    std::string name;
    VXIinetResult rc;
    const char *request;  // what the page's server was asked, or ""
  } cases[] = {
      {"/hello.txt", VXIinet_RESULT_SUCCESS, "GET /hello.txt"},
      {secret, VXIinet_RESULT_NOT_FOUND, ""},  // a path is a path on the page's server
      {"file://" + secret, VXIinet_RESULT_FETCH_ERROR, ""},
      {"FILE://" + secret, VXIinet_RESULT_FETCH_ERROR, ""},
      {"file:" + secret, VXIinet_RESULT_FETCH_ERROR, ""},
      {"file://localhost" + secret, VXIinet_RESULT_FETCH_ERROR, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Fetched f = fetch(inet, fromUtf8(c.name), INET_METHOD_GET, remote.get());
    EXPECT_EQ(c.rc, f.rc);
    // Checked in each row, whatever the result code, because the file's content must not come back
    // even with an error.
    EXPECT_EQ(std::string::npos, f.body.find("local secret"));
    // The rows without a request text are covered by the result code, and the plain path also by
    // the count after the loop.
    if (*c.request) {
      EXPECT_EQ(1, server.count(c.request));
    }
  }
  // The absolute path was joined to the server's address, so the 404 came from the server and not
  // from a look at the disk.
  EXPECT_EQ(1, server.count("GET " + secret)) << "the path went to the page's server";
  // A local page (or none) still reads local files, by path or file: URL.
  MapHandle local(VXIMapCreate());
  setString(local.get(), INET_URL_BASE, fromUtf8((dir / "page.vxml").string()));
  // The same file is readable here only because the base is a local path; page.vxml itself does
  // not exist.
  EXPECT_EQ("local secret", fetch(inet, L"secret.txt", INET_METHOD_GET, local.get()).body);
  EXPECT_EQ("local secret", fetch(inet, fromUtf8("file://localhost" + secret), INET_METHOD_GET, local.get()).body);
  // With no property map there is no base, which is treated like a local page.
  EXPECT_EQ("local secret", fetch(inet, fromUtf8("file:" + secret)).body);
  std::filesystem::remove_all(dir);
}

// RFC 3986 section 5.4 (normal and abnormal examples), plus paths and the
// refusals of a document from the network.
TEST(InetUrl, ResolveTable) {
  struct Case {
    const char *base, *name, *want;
  } cases[] = {
      {"http://a/b/c/d;p?q", "gh:h", "gh:h"},  // one letter before a colon is a drive, not a scheme
      {"http://a/b/c/d;p?q", "g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "./g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "g/", "http://a/b/c/g/"},
      {"http://a/b/c/d;p?q", "/g", "http://a/g"},
      {"http://a/b/c/d;p?q", "//g", "http://g"},
      {"http://a/b/c/d;p?q", "?y", "http://a/b/c/d;p?y"},
      {"http://a/b/c/d;p?q", "g?y", "http://a/b/c/g?y"},
      {"http://a/b/c/d;p?q", "#s", "http://a/b/c/d;p?q#s"},
      {"http://a/b/c/d;p?q", "g?y#s", "http://a/b/c/g?y#s"},
      {"http://a/b/c/d;p?q", ";x", "http://a/b/c/;x"},
      {"http://a/b/c/d;p?q", ".", "http://a/b/c/"},
      {"http://a/b/c/d;p?q", "..", "http://a/b/"},
      {"http://a/b/c/d;p?q", "../g", "http://a/b/g"},
      {"http://a/b/c/d;p?q", "../..", "http://a/"},
      {"http://a/b/c/d;p?q", "../../../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "/./g", "http://a/g"},
      {"http://a/b/c/d;p?q", "/../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "g.", "http://a/b/c/g."},
      {"http://a/b/c/d;p?q", "..g", "http://a/b/c/..g"},
      {"http://a/b/c/d;p?q", "./../g", "http://a/b/g"},
      {"http://a/b/c/d;p?q", "g/../h", "http://a/b/c/h"},
      {"http://a/b/c/d;p?q", "g;x=1/../y", "http://a/b/c/y"},
      {"http://h:1", "x.vxml", "http://h:1/x.vxml"},
      {"http://h:1/a/b.vxml", "/etc/passwd", "http://h:1/etc/passwd"},
      {"http://h:1/a/b.vxml", "C:\\x.wav", "http://h:1/a/C:\\x.wav"},
      {"https://h/a/b.vxml", "../../../x", "https://h/x"},
      {"pages/main.vxml", "sub.vxml", "pages/sub.vxml"},
      {"pages/main.vxml", "../x/../sub.vxml", "sub.vxml"},
      {"/srv/main.vxml", "/abs.vxml", "/abs.vxml"},
      {"file:///p/main.vxml", "../q/sub.vxml", "file:///q/sub.vxml"},
      {"file:///p/main.vxml", "/etc/x", "file:///etc/x"},
      {"", "x.vxml", "x.vxml"},
  };
  // A join works on the text alone. Steps above the root are dropped, so ../../../g against /b/c/
  // gives /g. For a relative base, pages/ plus ../x/../sub.vxml goes up out of pages, into x and
  // out again, leaving sub.vxml. With a base from the network, a drive path such as C:\x.wav is
  // just another name on that server.
  for (auto &c : cases) EXPECT_EQ(c.want, VxiUri::resolve(c.base, c.name)) << c.base << " + " << c.name;

  // Takes a target that is already resolved and tells whether a document from that origin may open
  // it. Pages from http or https may reach web and builtin: names; file: in any letter case and
  // bare names are refused, since those would lead to the local disk. A local, relative or empty
  // origin may open files.
  struct Origin {
    const char *origin, *target;
    bool allowed;
  } origins[] = {
      {"http://h/p.vxml", "http://h/x.wav", true},    {"http://h/p.vxml", "https://o/x.wav", true},
      {"http://h/p.vxml", "builtin:dtmf/digits", true}, {"HTTPS://h/p.vxml", "file:///etc/passwd", false},
      {"http://h/p.vxml", "File:/etc/passwd", false}, {"http://h/p.vxml", "/etc/passwd", false},
      {"http://h/p.vxml", "x.wav", false},            {"vxml_scripts/p.vxml", "file:///etc/passwd", true},
      {"file:///srv/p.vxml", "/srv/x.wav", true},     {"", "file:///x", true},
  };
  for (auto &o : origins) EXPECT_EQ(o.allowed, VxiUri::allowedFrom(o.origin, o.target)) << o.origin << " -> " << o.target;
}
