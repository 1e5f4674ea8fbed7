// The exported functions, called in-process on an instance of our own.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <vector>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#ifndef _WIN32
#include <pthread.h>
#endif

#include "cases.h"
#include "dbclient/dbclient.h"
#include "files.h"
#include "messages.h"
#include "process.h"
#ifdef _WIN32
#include <windows.h>

#include "wide.h"
#endif

namespace {

// Gives each test a fresh directory with one database, SAMPLE, and points DBCLIENT_INSTANCE at it.
// The variable belongs to the whole process, so a test may point it elsewhere: TearDown clears it
// and the next SetUp sets it anew.
class ApiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = TempDirMake();
        InstanceMake(dir, {{"SAMPLE.cfg", "# demo\nNCHAR_MAPPING = 1\nUSER_VALUE = 4\n", false}});
        EnvSet("DBCLIENT_INSTANCE", dir.c_str());
    }
    void TearDown() override
    {
        EnvSet("DBCLIENT_INSTANCE", nullptr);
        TreeRemove(dir);
    }
    std::string dir;
};

// Whole paths in the caller's buffer: the path is shortened only as much as
// the buffer needs, and the rest of the text stays whole. A SQLCA the
// library did not fill this way shows its own tokens.
TEST_F(ApiTest, APathIsWholeWhereverTheBufferHoldsIt)
{
    // Five names of 60 letters add 305 bytes and the last name 7 more, so the path is at least 312
    // bytes long. The fixed text around it takes 183, which leaves 56 bytes for the path in the
    // buffer of 240 and 216 in that of 400: both must shorten it, while 1024 has room.
    std::string missing = dir;
    for (int i = 0; i < 5; i++)
        missing += "/" + std::string(60, 'd');
    missing += "/\xe6\x97\xa5\xe6\x9c\xac";
    EnvSet("DBCLIENT_INSTANCE", missing.c_str());
    const std::string tail = "\" (from DBCLIENT_INSTANCE) cannot be used: No such file or directory. Set the "
                             "environment variable DBCLIENT_INSTANCE to the directory that holds the databases.";
    for (int16_t size : {int16_t{1024}, int16_t{400}, int16_t{240}}) {
        SCOPED_TRACE(size);
        uint16_t value = 0;
        CfgParam param = {DBCLIENT_TOKEN_NCHAR_MAPPING, &value, 0};
        CfgRequest request = {1, &param, DBCLIENT_CFG_DATABASE, "SAMPLE"};
        struct sqlca ca;
        ASSERT_EQ(db2CfgGet(DBCLIENT_API_VERSION, &request, &ca), DBCLIENT_E_INSTANCE);
        std::vector<char> buffer(static_cast<size_t>(size));
        int32_t length = sqlaintp_api(buffer.data(), size, 0, "db2sql.mo", &ca);
        ASSERT_GT(length, 0);
        EXPECT_LT(length, size) << "the text was cut";
        std::string text(buffer.data());
        EXPECT_EQ(text.size(), static_cast<size_t>(length));
        if (size == 1024)
            EXPECT_EQ(text, "The instance directory \"" + missing + tail);
        else
            EXPECT_EQ(text.substr(0, 27), "The instance directory \"...");
        // The last name is two characters of three bytes each. Finding all six bytes before the
        // tail shows that the path loses its front, not its end, and that no character is split
        // there.
        EXPECT_EQ(text.substr(text.size() - tail.size() - 6), "\xe6\x97\xa5\xe6\x9c\xac" + tail);

        // One changed field is enough to make the copy differ from what the library filled in. It
        // then falls back on the tokens in the SQLCA, so the path is shortened even in the buffer
        // of 1024.
        struct sqlca copy = ca;
        copy.sqlerrd[5]++;
        ASSERT_GT(sqlaintp_api(buffer.data(), size, 0, "db2sql.mo", &copy), 0);
        EXPECT_EQ(std::string(buffer.data()).substr(0, 27), "The instance directory \"...");
    }
}

// The tool's buffer of 1024 bytes: a text of 1023 bytes comes whole, one
// byte more shortens the path, and however long the path, wrapped as the
// tool asks (80 columns), the rest of the text stays whole.
TEST_F(ApiTest, TheToolsBufferHoldsTheWholeReport)
{
    const std::string head = "The instance directory \"";
    const std::string tail = "\" (from DBCLIENT_INSTANCE) cannot be used: No such file or directory. Set the "
                             "environment variable DBCLIENT_INSTANCE to the directory that holds the databases.";
    // Makes a get fail on path and returns the report in a buffer of the tool's size. The length
    // goes out separately, because it can be larger than the text that fitted.
    auto text = [&](const std::string &path, int16_t width, int32_t &length) {
        EnvSet("DBCLIENT_INSTANCE", path.c_str());
        uint16_t value = 0;
        CfgParam param = {DBCLIENT_TOKEN_NCHAR_MAPPING, &value, 0};
        CfgRequest request = {1, &param, DBCLIENT_CFG_DATABASE, "SAMPLE"};
        struct sqlca ca;
        EXPECT_EQ(db2CfgGet(DBCLIENT_API_VERSION, &request, &ca), DBCLIENT_E_INSTANCE);
        char buffer[1024];
        length = sqlaintp_api(buffer, sizeof buffer, width, "db2sql.mo", &ca);
        return std::string(buffer);
    };
    // A path of size bytes in names of at most 100, which the system takes.
    auto pathOf = [&](size_t size) {
        // The loop adds a slash and 100 letters only while at least two bytes stay free after
        // them, so that the last name always has its slash and one letter or more.
        std::string path = dir;
        while (path.size() + 101 + 2 <= size)
            path += "/" + std::string(100, 'd');
        return path + "/" + std::string(size - path.size() - 1, 'd');
    };
    // Head and tail take 24 and 159 bytes, so a path of 840 makes 1023, and the terminating NUL
    // fills the buffer exactly.
    std::string fits = pathOf(1023 - head.size() - tail.size());
    int32_t length = 0;
    EXPECT_EQ(text(fits, 0, length), head + fits + tail);
    EXPECT_EQ(length, 1023);
    // With one letter more the text would need 1025 bytes with its NUL. The path then gives way,
    // and the eight letters checked below show that its end is kept.
    std::string shown = text(fits + "d", 0, length);
    EXPECT_LT(length, 1024);
    EXPECT_EQ(shown.substr(0, head.size() + 3), head + "...");
    EXPECT_EQ(shown.substr(shown.size() - tail.size() - 8), "dddddddd" + tail);

    // About 4000 bytes stay under the 4096 that Linux allows for a path, so the call still fails
    // because the directory is missing and not because the name is too long.
    std::string longest = pathOf(3990) + "/LAST";
    shown = text(longest, 80, length);
    EXPECT_LT(length, 1024) << "the text was cut";
    EXPECT_EQ(shown.size(), static_cast<size_t>(length));
    // Wrapping puts line ends into the text at places that depend on the path. Without blanks and
    // line ends the two texts can be compared wherever the breaks fell.
    auto squeezed = [](const std::string &s) {
        std::string out;
        for (char c : s)
            if (c != ' ' && c != '\n')
                out += c;
        return out;
    };
    std::string whole = squeezed(shown), end = squeezed("/LAST" + tail);
    ASSERT_GE(whole.size(), end.size());
    EXPECT_EQ(whole.substr(whole.size() - end.size()), end);
    EXPECT_EQ(whole.substr(0, squeezed(head).size() + 3), squeezed(head) + "...");
}

// Threads that meet at each step before any goes on.
struct Barrier {
    std::mutex mutex;
    std::condition_variable turned;
    // count must be set before the first wait. waiting is the number of threads in the present
    // round, and generation tells one round from the next; both change only under the mutex.
    int count, waiting = 0, generation = 0;
};

void BarrierWait(Barrier &b)
{
    std::unique_lock<std::mutex> lock(b.mutex);
    int generation = b.generation;
    // The last thread to arrive does not sleep: it clears the count for the next round, moves the
    // generation on and wakes the others. With a count of 8, seven sleep and the eighth opens the
    // barrier.
    if (++b.waiting == b.count) {
        b.waiting = 0;
        b.generation++;
        b.turned.notify_all();
        return;
    }
    // The generation is tested, not waiting: a quick thread may be back at the barrier and have
    // raised waiting again before a slow one wakes. The test also covers wake-ups without a
    // notify.
    b.turned.wait(lock, [&] { return b.generation != generation; });
}

// A file whose parse error is longer than the SQLCA's 70 bytes of tokens.
const char kUnknownParameter[] = "NCHAR_MAPPING = 1\nNOT_A_PARAMETER_OF_OURS = 2\n";

std::string DbName(int index)
{
    return "DB" + std::to_string(index);
}

// The text for a get of database name, as sqlaintp_api gives it (width 0).
std::string GetFailureText(const std::string &name, struct sqlca &ca)
{
    uint16_t value = 0;
    CfgParam param = {DBCLIENT_TOKEN_NCHAR_MAPPING, &value, 0};
    CfgRequest request = {1, &param, DBCLIENT_CFG_DATABASE, name.c_str()};
    // Any other outcome comes back as a text without a file name, so that the callers' searches
    // fail and their messages show the code.
    if (db2CfgGet(DBCLIENT_API_VERSION, &request, &ca) != DBCLIENT_E_CFG_PARSE)
        return "unexpected SQLCODE " + std::to_string(ca.sqlcode);
    // The result is copied into a std::string on return, so the local buffer may go.
    char text[1024];
    return sqlaintp_api(text, sizeof text, 0, "db2sql.mo", &ca) > 0 ? text : "no text";
}

// A caller that hands SQLCAs between threads: each thread fails on a
// database of its own, then formats its neighbour's SQLCA. The report names
// the neighbour's file, from the SQLCA's own tokens; a thread's own SQLCA
// still comes with its whole path.
TEST_F(ApiTest, AReportFormattedOnAnotherThreadNamesThatThreadsFile)
{
    constexpr int kThreads = 8, kRounds = 50;
    std::vector<InstanceFile> files;
    for (int t = 0; t < kThreads; t++)
        files.push_back({DbName(t) + ".cfg", kUnknownParameter, false});
    InstanceMake(dir, files);
    // Each thread fills only its own SQLCA and its own strings, so these need no lock. The
    // counters are shared by all threads and therefore atomic.
    struct sqlca cas[kThreads];
    std::string own[kThreads], neighbour[kThreads];
    std::atomic<int> wrongFile{0}, wrongOwn{0};
    Barrier barrier;
    barrier.count = kThreads;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            // The neighbours form a ring: thread 0 reads the SQLCA of thread 1, and thread 7 that
            // of thread 0.
            int next = (t + 1) % kThreads;
            // The search starts at the file name, because the path in front of it may be shortened
            // when only the SQLCA's tokens are used.
            const std::string named = DbName(next) + ".cfg\" cannot be parsed: line 2: unknown parameter";
            for (int round = 0; round < kRounds; round++) {
                std::string text = GetFailureText(DbName(t), cas[t]);
                // On the failing thread itself nothing may be missing: the parameter's name has to
                // be there, and a quote followed by three dots would mean a shortened path.
                if (text.find(DbName(t) + ".cfg\" cannot be parsed: line 2: unknown parameter \"NOT_A_PARAMETER") ==
                        std::string::npos ||
                    text.find("\"...") != std::string::npos)
                    wrongOwn++, own[t] = text;
                // Nobody may format a neighbour's SQLCA before that neighbour has filled it in
                // this round.
                BarrierWait(barrier);
                char buffer[1024];
                text = sqlaintp_api(buffer, sizeof buffer, 0, "db2sql.mo", &cas[next]) > 0 ? buffer : "no text";
                if (text.find(named) == std::string::npos)
                    wrongFile++, neighbour[t] = text;
                // The second stop keeps each thread from filling its SQLCA again while another
                // still reads it. Without it the next round would race with this one.
                BarrierWait(barrier);
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(wrongFile.load(), 0) << "of " << kThreads * kRounds << " reports on a neighbour's SQLCA, e.g. "
                                   << neighbour[0] << neighbour[1];
    EXPECT_EQ(wrongOwn.load(), 0) << "of " << kThreads * kRounds << " reports on a thread's own SQLCA, e.g. "
                                  << own[0] << own[1];
}

// Threads that end after a failure leave nothing behind: under the
// sanitizers LeakSanitizer checks at exit, elsewhere (glibc) the heap in use
// stays as it was.
TEST_F(ApiTest, ThreadsThatEndLeaveNoDetailBehind)
{
    // The first batch is left out of the measurement, so 249 batches of 8, or 1992 threads, are
    // counted.
    constexpr int kBatches = 250, kBatch = 8;
    InstanceMake(dir, {{"BROKEN.cfg", kUnknownParameter, false}});
    std::atomic<int> wrong{0};
    auto batch = [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kBatch; t++)
            threads.emplace_back([&] {
                struct sqlca ca;
                if (GetFailureText("BROKEN", ca).find("BROKEN.cfg\" cannot be parsed") == std::string::npos)
                    wrong++;
            });
        for (std::thread &thread : threads)
            thread.join();
    };
    batch(); // whatever the first threads set up once
#ifdef __GLIBC__
    size_t before = mallinfo2().uordblks;
#endif
    for (int i = 1; i < kBatches; i++)
        batch();
    EXPECT_EQ(wrong.load(), 0);
#ifdef __GLIBC__
    size_t after = mallinfo2().uordblks;
    // The margin allows for noise in the heap. Spread over 1992 threads it is about 8 bytes each,
    // so a steady loss of 9 bytes per thread, 17928 in all, would fail. Adding the margin to
    // before also keeps the comparison right when the heap has shrunk, where an unsigned
    // difference would wrap.
    EXPECT_LT(after, before + 16384) << (after - before) << " bytes more in use after " << (kBatches - 1) * kBatch
                                     << " threads";
#endif
}

// The reports a caller's cleanup at a thread's end makes: on the thread's
// last SQLCA, then on a new failure.
void LateCalls(struct sqlca &ca, std::string *texts)
{
    char buffer[1024];
    // The old SQLCA has to be formatted first, since the new failure below writes over it.
    texts[0] = sqlaintp_api(buffer, sizeof buffer, 0, "db2sql.mo", &ca) > 0 ? buffer : "no text";
    texts[1] = GetFailureText("BROKEN", ca);
}

// A caller's own per-thread cleanup (a slot made after the library's, so
// run after it at the thread's end) that still fails a call and formats its
// SQLCAs: the detail freed by the library's cleanup is neither read nor
// freed again, and each report still names its file.
struct LateCleanup {
    // Both pointers lead to variables of the test, which outlive the thread because the test joins
    // it. texts must have room for two strings.
    std::string *texts;
    struct sqlca *ca;
};

#ifdef _WIN32
void WINAPI LateCleanupRun(void *context)
#else
void LateCleanupRun(void *context)
#endif
{
    // The context is the value that the thread stored in its slot. The system calls this function
    // only for threads whose value is not null.
    LateCleanup &late = *static_cast<LateCleanup *>(context);
    LateCalls(*late.ca, late.texts);
}

TEST_F(ApiTest, ACallersCleanupAtThreadEndMayStillCallTheLibrary)
{
    InstanceMake(dir, {{"BROKEN.cfg", kUnknownParameter, false}});
    struct sqlca ca;
    // The library's own per-thread slot exists before the caller's.
    ASSERT_NE(GetFailureText("BROKEN", ca).find("BROKEN.cfg\" cannot be parsed"), std::string::npos);
    std::string texts[2];
    struct sqlca threadCa;
    LateCleanup late = {texts, &threadCa};
#ifdef _WIN32
    DWORD key = FlsAlloc(LateCleanupRun);
    ASSERT_NE(key, FLS_OUT_OF_INDEXES);
    // Storing a value is what arms the cleanup, and it counts only for the thread that calls hold,
    // so this must run inside the new thread.
    auto hold = [&] { FlsSetValue(key, &late); };
#else
    pthread_key_t key;
    ASSERT_EQ(pthread_key_create(&key, LateCleanupRun), 0);
    auto hold = [&] { pthread_setspecific(key, &late); };
#endif
    // The thread fails once, so that the library has a detail to free at its end, and then arms
    // the cleanup. join returns only after the cleanups have run, so texts is complete and can be
    // read without a lock.
    std::thread([&] {
        GetFailureText("BROKEN", threadCa);
        hold();
    }).join();
#ifdef _WIN32
    FlsFree(key);
#else
    // The key must outlive the thread: once a key is deleted, its destructor is no longer called.
    pthread_key_delete(key);
#endif
    for (const std::string &text : texts)
        EXPECT_NE(text.find("BROKEN.cfg\" cannot be parsed: line 2: unknown parameter"), std::string::npos) << text;
}

// A request as the tool builds it, which each case then spoils.
struct Request {
    // The value 77 is in no file here, so a get that failed but still wrote to the slot would
    // show. param and request point into this same object, so a copy would still refer to the
    // original; the tests build each one in place and pass it by reference.
    uint16_t value = 77;
    CfgParam param = {DBCLIENT_TOKEN_NCHAR_MAPPING, &value, 0};
    CfgRequest request = {1, &param, DBCLIENT_CFG_DATABASE | DBCLIENT_CFG_DEFERRED, "sample"};
    uint32_t version = DBCLIENT_API_VERSION;
};

// spoil is a plain function pointer, which the lambdas in the table convert to because they
// capture nothing.
struct RequestCase {
    const char *label;
    void (*spoil)(Request &);
    int32_t code;
};

std::ostream &operator<<(std::ostream &os, const RequestCase &c)
{
    return os << c.label;
}

// Each case changes one thing in a valid request, so the expected code can only come from that
// change. The valid request asks for "sample" in lower case and must still reach SAMPLE.cfg. A
// newer version is refused just like an older one, and the deferred flag does not stand in for the
// database scope.
const RequestCase kRequests[] = {
    {"valid", [](Request &) {}, DBCLIENT_OK},
    {"database scope alone", [](Request &r) { r.request.flags = DBCLIENT_CFG_DATABASE; }, DBCLIENT_OK},
    {"older version", [](Request &r) { r.version = 9069999; }, DBCLIENT_E_VERSION},
    {"newer version", [](Request &r) { r.version = 9070001; }, DBCLIENT_E_VERSION},
    {"no scope", [](Request &r) { r.request.flags = DBCLIENT_CFG_DEFERRED; }, DBCLIENT_E_FLAGS},
    {"unknown flag", [](Request &r) { r.request.flags |= 2; }, DBCLIENT_E_FLAGS},
    {"high flag", [](Request &r) { r.request.flags |= 0x80000000u; }, DBCLIENT_E_FLAGS},
    {"zero items", [](Request &r) { r.request.itemCount = 0; }, DBCLIENT_E_ITEMS},
    {"too many items", [](Request &r) { r.request.itemCount = DBCLIENT_MAX_ITEMS + 1; }, DBCLIENT_E_ITEMS},
    {"null parameter array", [](Request &r) { r.request.params = nullptr; }, DBCLIENT_E_NULL},
    {"null value slot", [](Request &r) { r.param.value = nullptr; }, DBCLIENT_E_NULL},
    {"null database name", [](Request &r) { r.request.dbName = nullptr; }, DBCLIENT_E_NULL},
    {"unknown token", [](Request &r) { r.param.token = 10134; }, DBCLIENT_E_TOKEN},
    {"invalid name", [](Request &r) { r.request.dbName = "../SAMPLE"; }, DBCLIENT_E_NAME},
    {"unknown database", [](Request &r) { r.request.dbName = "OTHER"; }, DBCLIENT_E_NO_DATABASE},
};

class RequestTest : public ApiTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestTest, GetAndSetAnswerWithTheirCode)
{
    const RequestCase &c = GetParam();
    // The get goes first: it expects the 1 that SetUp wrote, which a successful set replaces with
    // 0.
    for (auto call : {db2CfgGet, db2CfgSet}) {
        // A new request for each call, so that nothing the get wrote into it reaches the set.
        Request r;
        c.spoil(r);
        if (call == db2CfgSet)
            r.value = 0;
        struct sqlca ca;
        // The fill pattern makes sure that the code and the length checked below were written by
        // this call, on success as well as on failure.
        memset(&ca, 0x55, sizeof ca);
        EXPECT_EQ(call(r.version, &r.request, &ca), c.code);
        EXPECT_EQ(ca.sqlcode, c.code);
        EXPECT_EQ(ca.sqlcabc, 136);
        char text[1024];
        EXPECT_GT(sqlaintp_api(text, sizeof text, 80, "db2sql.mo", &ca), 0) << "no text for " << c.code;
        EXPECT_GT(sqlogstt(text, sizeof text, 80, ca.sqlstate), 0) << "no state text for " << c.code;
        if (call == db2CfgGet) {
            EXPECT_EQ(r.value, c.code == 0 ? 1 : 77) << "a failed get must leave the slot alone";
        }
    }
    // Read after both calls: a good set changes its own line and keeps the comment and the other
    // parameter, while a refused request leaves the file exactly as it was.
    EXPECT_EQ(FileRead(dir + "/SAMPLE.cfg"), c.code == 0 ? "# demo\nNCHAR_MAPPING = 0\nUSER_VALUE = 4\n"
                                                         : "# demo\nNCHAR_MAPPING = 1\nUSER_VALUE = 4\n");
}

INSTANTIATE_TEST_SUITE_P(Requests, RequestTest, ::testing::ValuesIn(kRequests), CaseName<RequestCase>);

TEST_F(ApiTest, NullRequestAndNullSqlca)
{
    struct sqlca ca;
    EXPECT_EQ(db2CfgGet(DBCLIENT_API_VERSION, nullptr, &ca), DBCLIENT_E_NULL);
    EXPECT_EQ(db2CfgSet(DBCLIENT_API_VERSION, nullptr, &ca), DBCLIENT_E_NULL);
    Request r;
    // Without a SQLCA the return value is the only place for the code, so it must carry the error
    // by itself.
    EXPECT_EQ(db2CfgGet(DBCLIENT_API_VERSION, &r.request, nullptr), DBCLIENT_E_NULL);
    EXPECT_EQ(db2CfgSet(DBCLIENT_API_VERSION, &r.request, nullptr), DBCLIENT_E_NULL);
}

TEST_F(ApiTest, SeveralItemsInOneRequest)
{
    // USER_VALUE is named twice, with 9 and then 11, and NCHAR_MAPPING once with 10. The get
    // afterwards must fill both slots of the repeated parameter with 11.
    uint16_t values[3] = {9, 10, 11};
    CfgParam params[3] = {{DBCLIENT_TOKEN_USER_VALUE, &values[0], 0},
                          {DBCLIENT_TOKEN_NCHAR_MAPPING, &values[1], 0},
                          {DBCLIENT_TOKEN_USER_VALUE, &values[2], 0}};
    CfgRequest request = {3, params, DBCLIENT_CFG_DATABASE, "SAMPLE"};
    struct sqlca ca;
    ASSERT_EQ(db2CfgSet(DBCLIENT_API_VERSION, &request, &ca), 0);
    // The later item for the same parameter wins.
    EXPECT_EQ(FileRead(dir + "/SAMPLE.cfg"), "# demo\nNCHAR_MAPPING = 10\nUSER_VALUE = 11\n");
    // Cleared, so that the values checked below can only come from the get.
    memset(values, 0, sizeof values);
    ASSERT_EQ(db2CfgGet(DBCLIENT_API_VERSION, &request, &ca), 0);
    EXPECT_EQ(values[0], 11);
    EXPECT_EQ(values[1], 10);
    EXPECT_EQ(values[2], 11);
}

#ifndef _WIN32
TEST_F(ApiTest, SetKeepsTheFileMode)
{
    // The set must bring this mode through its write. A new file made with default permissions
    // would fail the check.
    chmod((dir + "/SAMPLE.cfg").c_str(), 0640);
    Request r;
    r.value = 0;
    struct sqlca ca;
    ASSERT_EQ(db2CfgSet(r.version, &r.request, &ca), 0);
    struct stat st;
    ASSERT_EQ(stat((dir + "/SAMPLE.cfg").c_str(), &st), 0);
    // The mask drops the file type, which st_mode holds beside the permission bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(ApiTest, SymbolicLinksAreNotFollowed)
{
    // The target is a valid file that could be read and changed, so the refusals can only be due
    // to the link.
    InstanceMake(dir + "/elsewhere", {{"OUT.cfg", "NCHAR_MAPPING = 5\n", false}});
    ASSERT_EQ(symlink((dir + "/elsewhere/OUT.cfg").c_str(), (dir + "/LINK.cfg").c_str()), 0);
    Request r;
    r.request.dbName = "LINK";
    struct sqlca ca;
    EXPECT_EQ(db2CfgGet(r.version, &r.request, &ca), DBCLIENT_E_IO);
    r.value = 0;
    EXPECT_EQ(db2CfgSet(r.version, &r.request, &ca), DBCLIENT_E_IO);
    // The set must not have written through the link before it failed.
    EXPECT_EQ(FileRead(dir + "/elsewhere/OUT.cfg"), "NCHAR_MAPPING = 5\n");
}
#else
// A host program that sets the wait with the system's own call: the C
// library's copy of the environment, taken at start, never sees it.
TEST_F(ApiTest, LockTimeoutIsReadAsTheSystemKeepsIt)
{
    ASSERT_TRUE(SetEnvironmentVariableW(L"DBCLIENT_LOCK_TIMEOUT", L"0"));
    // A share mode of 0 keeps every other open of the file out until the handle is closed. With a
    // wait of 0 the set has to give up at once.
    HANDLE held = CreateFileW(Wide(dir + "\\SAMPLE.cfg").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    Request r;
    r.value = 0;
    struct sqlca ca;
    int32_t code = db2CfgSet(r.version, &r.request, &ca);
    char text[1024] = "";
    sqlaintp_api(text, sizeof text, 0, "db2sql.mo", &ca);
    // The handle and the variable go before the results are checked. TearDown clears only
    // DBCLIENT_INSTANCE, and Windows would not delete the file while this handle is open.
    CloseHandle(held);
    SetEnvironmentVariableW(L"DBCLIENT_LOCK_TIMEOUT", nullptr);
    EXPECT_EQ(code, DBCLIENT_E_LOCKED);
    EXPECT_NE(std::string(text).find("after waiting 0 seconds,"), std::string::npos) << text;
}
#endif

TEST(MessageApiTest, EveryCodeAndItsStateHaveText)
{
    // The header numbers its errors without gaps; the table must hold them all.
    std::set<int32_t> table;
    for (size_t i = 0; i < MessageCodeCount(); i++)
        table.insert(MessageCodeAt(i));
    // The codes are negative, so the loop counts down from the first error to the last.
    for (int32_t code = DBCLIENT_E_INSTANCE; code >= DBCLIENT_E_FLAGS; code--)
        EXPECT_EQ(table.count(code), 1u) << code;
    EXPECT_EQ(table.count(DBCLIENT_OK), 1u);
    EXPECT_EQ(table.count(DBCLIENT_W_NEXT_ACTIVATION), 1u);

    for (size_t i = 0; i < MessageCodeCount(); i++) {
        int32_t code = MessageCodeAt(i);
        struct sqlca ca;
        // Three tokens are given to each message, and none holds a percent sign, so one left in
        // the text is a placeholder that was not filled.
        const char *tokens[] = {"a", "b", "c"};
        SqlcaSet(&ca, code, tokens, 3);
        char text[1024];
        EXPECT_GT(sqlaintp_api(text, sizeof text, 80, "db2sql.mo", &ca), 0) << code;
        EXPECT_EQ(strstr(text, "%"), nullptr) << "unfilled token in " << text;
        EXPECT_GT(sqlogstt(text, sizeof text, 80, ca.sqlstate), 0) << code;
    }
}

TEST(MessageApiTest, BoundsAndErrors)
{
    struct sqlca ca;
    const char *tokens[] = {"SAMPLE", "/inst"};
    SqlcaSet(&ca, DBCLIENT_E_NO_DATABASE, tokens, 2);
    char buffer[64];
    // Wrong arguments give -3, an unknown message file -2, and a code or state without text -1. A
    // buffer of one byte counts as a wrong argument, although it could hold the NUL.
    EXPECT_EQ(sqlaintp_api(nullptr, 64, 80, "db2sql.mo", &ca), -3);
    EXPECT_EQ(sqlaintp_api(buffer, 1, 80, "db2sql.mo", &ca), -3);
    EXPECT_EQ(sqlaintp_api(buffer, -5, 80, "db2sql.mo", &ca), -3);
    EXPECT_EQ(sqlaintp_api(buffer, 64, -1, "db2sql.mo", &ca), -3);
    EXPECT_EQ(sqlaintp_api(buffer, 64, 80, nullptr, &ca), -3);
    EXPECT_EQ(sqlaintp_api(buffer, 64, 80, "db2sql.mo", nullptr), -3);
    EXPECT_EQ(sqlaintp_api(buffer, 64, 80, "other.mo", &ca), -2);
    EXPECT_EQ(sqlogstt(nullptr, 64, 80, ca.sqlstate), -3);
    EXPECT_EQ(sqlogstt(buffer, 64, 80, nullptr), -3);
    EXPECT_EQ(sqlogstt(buffer, 64, 80, "99999"), -1);

    // Only the code is changed; the tokens and the state set above stay in the SQLCA for the calls
    // further down.
    ca.sqlcode = -999;
    EXPECT_EQ(sqlaintp_api(buffer, 64, 80, "db2sql.mo", &ca), -1);
    EXPECT_STREQ(buffer, "");

    // The whole text's length, so that a caller can tell the text was cut.
    ca.sqlcode = DBCLIENT_E_NO_DATABASE;
    const char whole[] = "The database \"SAMPLE\" does not exist in the instance directory \"/inst\".";
    // Two bytes hold one letter and the NUL, yet the result is 71, the length of the whole text. A
    // result not below the buffer's size therefore means a cut.
    EXPECT_EQ(sqlaintp_api(buffer, 2, 80, "db2sql.mo", &ca), 71);
    EXPECT_STREQ(buffer, "T");
    EXPECT_EQ(sqlaintp_api(buffer, sizeof buffer, 80, "db2sql.mo", &ca), 71);
    // 64 bytes hold 63 characters and the NUL, so the text ends with the blank after "directory".
    EXPECT_EQ(std::string(buffer), std::string(whole, 63));
    // At 20 columns "The database" and the quoted name would need 21, so the line breaks between
    // them. Each line end replaces a blank, which is why the length is still 71 and the cut still
    // falls after 63 characters.
    EXPECT_EQ(sqlaintp_api(buffer, sizeof buffer, 20, "db2sql.mo", &ca), 71);
    EXPECT_STREQ(buffer, "The database\n\"SAMPLE\" does not\nexist in the\ninstance directory\n");
    char roomy[128];
    EXPECT_EQ(sqlaintp_api(roomy, sizeof roomy, 0, "db2sql.mo", &ca), 71);
    EXPECT_STREQ(roomy, whole);
    EXPECT_EQ(sqlogstt(buffer, sizeof buffer, 0, ca.sqlstate), 44);
    EXPECT_STREQ(buffer, "SQLSTATE 3D000: The database does not exist.");
}

} // namespace
