// Start-up, options and exit statuses of the real binary.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "support/http_client.hpp"
#include "support/kivo_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using namespace kivo::testing;

// Options are accepted with one dash or two, and with the value as the next argument or after an
// equals sign; the logged configuration shows that both forms arrived.
TEST(Startup, LogsTheConfigurationThenServes) {
  TempDir dir;
  KivoServer server({"-port", "0", "-cacheDir", dir.file("cache"), "--binDir=/opt/tools"},
                    {"kivo_debug=", "KIVO_WORKSPACE="});
  ASSERT_GT(server.port(), 0);
  // This line is logged last, so waiting for it ensures that the copy of the output taken next
  // holds the earlier ones too.
  ASSERT_TRUE(server.waitOut("port=0"));
  std::string out = withoutColours(server.out());
  EXPECT_NE(out.find("  INFO[0000] &cfg.cfg{CacheDir:\"" + dir.file("cache") +
                     "\", BinDir:\"/opt/tools\", Debug:false}\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  INFO[0000] Server Starting...       \n"), std::string::npos);
  EXPECT_LT(out.find("Server Starting..."), out.find("port=0"));
  // Port 0 lets the system pick a free port, so the address logged here must carry the port really
  // bound.
  EXPECT_NE(out.find("listening on 127.0.0.1:" + std::to_string(server.port())), std::string::npos);
  EXPECT_EQ(get(server.port(), "/info").status, 200);
  EXPECT_EQ(server.err(), "");  // release mode writes no diagnostics
}

TEST(Startup, DefaultBinDirComesFromTheWorkspaceVariable) {
  TempDir dir;
  // An empty -binDir counts as not given, and the workspace path is tidied before src is added:
  // /ws//a/ gives /ws/a/src.
  KivoServer server({"-port", "0", "-cacheDir", dir.file("c"), "-binDir", ""}, {"KIVO_WORKSPACE=/ws//a/"});
  ASSERT_TRUE(server.waitOut("port=0"));
  EXPECT_NE(server.out().find("BinDir:\"/ws/a/src\""), std::string::npos);
}

TEST(Startup, DebugModeWritesTheEngineLines) {
  TempDir dir;
  // The value 0 still turns debug mode on, while the empty value in the test above leaves it off.
  KivoServer server({"-port", "0", "-cacheDir", dir.file("c")}, {"kivo_debug=0"});
  ASSERT_TRUE(server.waitOut("Debug:true"));
  EXPECT_TRUE(server.waitErr("GET    /info                     --> web.Info (3 handlers)"));
  // This line repeats the address as asked for, port 0, not the port that was bound.
  EXPECT_TRUE(server.waitErr("Listening and serving HTTP on 127.0.0.1:0"));
  EXPECT_EQ(get(server.port(), "/info/").status, 301);
  EXPECT_TRUE(server.waitErr("redirecting request 301: /info/ --> /info"));
}

TEST(Startup, MalformedCommandLinesExitWith2BeforeAnyLogLine) {
  // Even a request for help exits with 2, and a well-formed number such as 0 connections can be
  // refused.
  std::vector<std::vector<std::string>> cases{{"-port", "abc"},
                                              {"-nope"},
                                              {"-port"},
                                              {"-h"},
                                              {"--help"},
                                              // prefixes that the port's grammar does not have
                                              {"-port", "0b1"},
                                              {"-port", "0o17"},
                                              {"-port", "0X1F90"},
                                              {"-maxConnections", "0"},
                                              {"-readTimeout", "x"}};
  for (const auto& args : cases) {
    KivoServer server(args, {}, false);
    EXPECT_EQ(server.waitExit(), 2) << args[0];
    // Log lines go to standard output, so an empty one proves that the exit came before logging
    // began.
    EXPECT_EQ(server.out(), "") << args[0];
    EXPECT_NE(server.err().find("Usage of"), std::string::npos) << server.err();
    EXPECT_NE(server.err().find("server port (default 8080)"), std::string::npos);
  }
}

TEST(Startup, ListenerFailuresAreFatal) {
  boost::asio::io_context io;
  // The acceptor holds its port until the test ends, so the server's bind must fail; io never has
  // to run for that.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::string port = std::to_string(taken.local_endpoint().port());
  TempDir dir;
  KivoServer inUse({"-port", port, "-cacheDir", dir.file("c")}, {}, false);
  EXPECT_EQ(inUse.waitExit(), 2);
  // The missing first letter lets the message match whether or not it is capitalised.
  EXPECT_NE(inUse.err().find("lready in use"), std::string::npos) << inUse.err();

  // 70000 is a number, but above 65535, the highest TCP port.
  KivoServer outOfRange({"-port", "70000", "-cacheDir", dir.file("c")}, {}, false);
  EXPECT_EQ(outOfRange.waitExit(), 2);
  EXPECT_NE(outOfRange.err().find("invalid port"), std::string::npos) << outOfRange.err();
}

// Lower-case 0x is accepted, unlike the 0X refused above, and 0x0 again means any free port.
TEST(Startup, HexadecimalPortAndOtherHost) {
  TempDir dir;
  KivoServer server({"-port", "0x0", "-host", "::1", "-cacheDir", dir.file("c")});
  // An IPv6 address is logged in brackets, which keep its colons apart from the one before the
  // port.
  ASSERT_TRUE(server.waitOut("listening on [::1]:"));
}
