/*
 * Tests the child side of the runner protocol and the record's line form. ChannelTest builds a
 * Channel over three pipes and reads or feeds their other ends, so it can check the exact bytes
 * Channel writes and what Serve does with given input. The RecordFields tests check decoding and
 * both encodings directly, and DefaultChannel checks the order of log lines against the last line
 * of an abort.
 */
#include "service/service.hpp"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <future>
#include <sstream>
#include <thread>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "async/fatal.hpp"
#include "async/runtime.hpp"

namespace hya::service {
namespace {

// A channel whose three streams are pipes the test holds the other ends of.
class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe2(in_, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out_, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(err_, O_CLOEXEC), 0);
    channel_ = std::make_unique<Channel>(in_[0], out_[1], err_[1]);
  }
  void TearDown() override {
    channel_.reset();  // its log thread first: it writes to err_
    for (int* p : {in_, out_, err_})
      for (int i : {0, 1})
        if (p[i] >= 0) close(p[i]);
  }
  // The assertion requires the whole text to go in with a single write.
  void Feed(std::string_view text) { ASSERT_EQ(write(in_[1], text.data(), text.size()), ssize_t(text.size())); }
  void EndInput() {
    // Closing the write end lets the reader see the end of input; -1 keeps TearDown from closing
    // it again.
    close(in_[1]);
    in_[1] = -1;
  }
  std::string Drain(int* p) {
    // Flush first, so every batched line is in the pipe before its write end closes and the read
    // loop below can end.
    channel_->Flush();
    close(p[1]);
    p[1] = -1;
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) all.append(buf, n);
    return all;
  }

  // Index 0 is each pipe's read end and 1 its write end; -1 marks an end already closed.
  int in_[2], out_[2], err_[2];
  std::unique_ptr<Channel> channel_;
};

TEST_F(ChannelTest, WritesRecordsExactlyAndLeavesEmptyKeysOut) {
  // A set Error is true, so EXPECT_FALSE checks that the write succeeded.
  EXPECT_FALSE(channel_->Running());
  EXPECT_FALSE(channel_->Exiting());
  EXPECT_FALSE(channel_->Send({.Topic = "auth/mqtt", .Name = "hya", .Network = "pipe", .Addr = "/run/hya/hub-1",
                               .User = "hya", .Pass = "p<&>"}));
  // Without a Topic, the child's encoding leaves the key out.
  EXPECT_FALSE(channel_->Send({.Name = "x", .Receive = {"a/#"}, .Publish = {"b", "c"}}));
  EXPECT_EQ(Drain(out_),
            "{\"Topic\":\"running\"}\n"
            "{\"Topic\":\"exiting\"}\n"
            "{\"Topic\":\"auth/mqtt\",\"Name\":\"hya\",\"Network\":\"pipe\",\"Addr\":\"/run/hya/hub-1\","
            "\"User\":\"hya\",\"Pass\":\"p\\u003c\\u0026\\u003e\"}\n"
            "{\"Name\":\"x\",\"Receive\":[\"a/#\"],\"Publish\":[\"b\",\"c\"]}\n");
}

TEST_F(ChannelTest, RecordsFromManyThreadsNeverInterleave) {
  std::vector<std::thread> threads;
  // Each record is larger than a pipe can take in one atomic write, so only the channel's write
  // lock keeps records whole.
  std::string big(70000, 'p');  // larger than one atomic pipe write
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) ASSERT_FALSE(channel_->Send({.Topic = "t" + std::to_string(t), .Pass = big}));
    });
  std::string all;
  // Each record is larger than the default pipe buffer, so writers block until this reader drains
  // the pipe.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(out_[0], buf, sizeof buf)) > 0) all.append(buf, n);
  });
  for (auto& t : threads) t.join();
  close(out_[1]);
  out_[1] = -1;
  reader.join();
  std::size_t lines = 0, start = 0;
  for (std::size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1, ++lines) {
    std::string line = all.substr(start, nl - start);
    // Topics t0 to t3 have the same length, so every whole record has this length; an interleaved
    // write would change it.
    EXPECT_EQ(line.size(), std::string(R"({"Topic":"t0","Pass":""})").size() + big.size());
  }
  // Four threads each send 50 records, giving 200 lines.
  EXPECT_EQ(lines, 200u);
}

TEST_F(ChannelTest, LogWritesWholeLinesToStandardError) {
  channel_->LogLine("first");
  channel_->LogLine("second");
  EXPECT_EQ(Drain(err_), "first\nsecond\n");
}

TEST_F(ChannelTest, FinishWritesThePendingLinesThenTheLastTextAndDropsLaterLines) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < 500; ++i) channel_->LogLine(fmt::format("t{} line {}", t, i));
    });
  // Clearing the jthreads joins them, so all 2000 lines are logged before Finish.
  threads.clear();
  // Finish adds no line end, so the text must be the exact tail of the output.
  channel_->Finish("{\"report\": 1}");
  // Logged after Finish, this line must not appear.
  channel_->LogLine("late");
  std::string all = Drain(err_);
  const std::string last = "{\"report\": 1}";
  ASSERT_GE(all.size(), last.size());
  EXPECT_EQ(all.substr(all.size() - last.size()), last);
  std::istringstream lines(all.substr(0, all.size() - last.size()));
  int next[4] = {}, t, i;
  for (std::string l; std::getline(lines, l);) {
    ASSERT_EQ(std::sscanf(l.c_str(), "t%d line %d", &t, &i), 2) << l;
    // next[t] checks that each thread's lines come in order with none missing; the final count of
    // 500 shows that none were dropped.
    EXPECT_EQ(i, next[t]++);
  }
  for (int n : next) EXPECT_EQ(n, 500);
}

TEST_F(ChannelTest, StopServingEndsAWaitingServeAndEveryLaterOne) {
  auto served = std::async(std::launch::async, [this] { return channel_->Serve(); });
  Feed("{\"Topic\":\"hello\"}\n");
  // A hello record does not end Serve.
  EXPECT_EQ(served.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "waits for more";
  channel_->StopServing();
  ASSERT_EQ(served.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(served.get(), ErrCanceled);
  // Serve checks the stop before reading, so this goodbye is never looked at.
  Feed("{\"Topic\":\"goodbye\"}\n");
  EXPECT_EQ(channel_->Serve(), ErrCanceled);
}

TEST_F(ChannelTest, ServeEndsWithoutErrorOnGoodbyeAndKeepsTheLatestCredentials) {
  // The second record's keys differ from the field names only in case and carry an unknown field,
  // yet it decodes; the fourth record spans lines and shares one with the next; the line after
  // goodbye stays unread.
  Feed("{\"Topic\":\"hello\",\"Body\":\"aHVi\"}\n"
       "{\"topic\":\"auth/mqtt\",\"NAME\":\"cli\",\"pass\":\"one\",\"Unknown\":[1,{}]}\n"
       "{\"Topic\":\"\"}\n"
       "  {\"Topic\":\"auth/mqtt\",\n \"Name\":\"cli\", \"Pass\":\"two\"}{\"Topic\":\"other\"}\n"
       "{\"Topic\":\"goodbye\",\"Body\":\"aHVi\"}\n"
       "{\"Topic\":\"never read\"}\n");
  EXPECT_FALSE(channel_->Serve());
  auto auth = channel_->Credentials();
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->Name, "cli");
  // The later auth record replaces the earlier one.
  EXPECT_EQ(auth->Pass, "two");
}

TEST_F(ChannelTest, ServeReturnsTheReadersErrorOnEndOrBadInput) {
  struct Case {
    const char* input;
    const char* error;  // nullptr: ErrEof
  } cases[] = {
      {"", nullptr},
      {"{\"Topic\":\"hello\"}\n  \n", nullptr},
      {"{\"Topic\":\"hel", "unexpected EOF"},
      {"not json\n", "json: "},
      {"{\"Topic\":5}\n", "json: cannot unmarshal number into field Topic of type string"},
      {"[1]\n", "json: cannot unmarshal array into field record of type object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // Each case gets fresh pipes and a fresh channel.
    TearDown();
    SetUp();
    Feed(c.input);
    EndInput();
    Error e = channel_->Serve();
    ASSERT_TRUE(e);
    // ErrEof is set, so Serve returns it as an error when input ends between records.
    if (c.error == nullptr) EXPECT_EQ(e, ErrEof);
    else EXPECT_EQ(e.Text().rfind(c.error, 0), 0u) << e.Text();
  }
}

TEST(RecordFields, ExactNameWinsOverFoldedAndTypeErrorsDoNotStopTheRest) {
  Record t;
  // Topic has the wrong type, "name" matches Name only when case is ignored, Receive's 2 becomes
  // an empty string and a null Publish stays empty.
  auto v = boost::json::parse(R"({"Topic":1,"name":"a","Receive":["x",2,"z"],"Publish":null,"Pass":"p"})");
  Error e = json::Decode(v, t);
  EXPECT_TRUE(e);
  EXPECT_EQ(t.Name, "a");
  EXPECT_EQ(t.Pass, "p");
  EXPECT_EQ(t.Receive, (std::vector<std::string>{"x", "", "z"}));
  EXPECT_TRUE(t.Publish.empty());
  // A null value decodes with no error.
  EXPECT_FALSE(json::Decode(boost::json::parse("null"), t));
}

// Both ends write over the one field list, in its order; a child leaves an
// empty Topic out as any empty field, the runner writes it; what is written reads back.
TEST(RecordFields, BothEndsWriteInFieldOrderAndReadBackWhatTheyWrote) {
  struct Case {
    Record r;
    const char* child;
    const char* runner;
  };
  // An empty record shows the difference: the child writes {}, the runner keeps the empty Topic.
  const Case cases[] = {
      {{}, "{}\n", "{\"Topic\":\"\"}\n"},
      {{.Topic = "hello", .Body = "aHVi"}, "{\"Topic\":\"hello\",\"Body\":\"aHVi\"}\n",
       "{\"Topic\":\"hello\",\"Body\":\"aHVi\"}\n"},
      {{.Name = "x", .Receive = {"a/#"}}, "{\"Name\":\"x\",\"Receive\":[\"a/#\"]}\n",
       "{\"Topic\":\"\",\"Name\":\"x\",\"Receive\":[\"a/#\"]}\n"},
      {{.Topic = "t", .Name = "n", .Body = "Yg==", .Network = "tcp", .Addr = "a:1", .User = "u", .Pass = "<p>",
        .Receive = {"r1", ""}, .Publish = {"p"}},
       "{\"Topic\":\"t\",\"Name\":\"n\",\"Body\":\"Yg==\",\"Network\":\"tcp\",\"Addr\":\"a:1\",\"User\":\"u\","
       "\"Pass\":\"\\u003cp\\u003e\",\"Receive\":[\"r1\",\"\"],\"Publish\":[\"p\"]}\n",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.child);
    EXPECT_EQ(Encode(c.r), c.child);
    EXPECT_EQ(EncodeWithTopic(c.r), c.runner ? c.runner : c.child);
    Record back;
    EXPECT_FALSE(json::Decode(boost::json::parse(Encode(c.r)), back));
    EXPECT_EQ(Encode(back), Encode(c.r));
    // Comparing Receive directly shows that its empty element survives the round trip.
    EXPECT_EQ(back.Receive, c.r.Receive);
  }
}

// Lines logged in a pool turn wait for its end; a process that ends in the
// middle of one still writes them, before the line that says why.
TEST(DefaultChannel, TheLastLineOfAnAbortFollowsEveryLineLoggedBefore) {
  auto logThenAbort = []() -> Task<> {
    // The 2000 lines are logged inside one coroutine, so they may still be held when Abort runs.
    for (int i = 0; i < 2000; ++i) Default().LogLine("line " + std::to_string(i));
    Abort("last");
    co_return;
  };
  EXPECT_EXIT(RunSync(logThenAbort()), ::testing::KilledBySignal(SIGABRT), "^line 0\n.*\nline 1999\nlast\n$");
}

}  // namespace
}  // namespace hya::service
