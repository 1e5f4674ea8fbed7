// Crash consistency and concurrency of the client library's changes, with
// figures. Exits 1 on any corrupted file, torn read or lost update.
//
//   stress crash [KILLS]             writers killed at random moments
//   stress concurrency [SECONDS]     writers and readers of one database
//   stress careless [SECONDS]        the same while an administrator deletes
//                                    every temporary file and deletes and
//                                    recreates the lock file; a set may then
//                                    fail, but one that reports success must
//                                    never be lost
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "dbclient/dbclient.h"
#include "files.h"
#include "process.h"

namespace {

// The other parameter of the crash database: no writer touches it, so it
// must survive every kill.
const uint16_t kKept = 4242;
const uint16_t kRoundValues = 1000;

int Get(const char *db, uint16_t &nchar, uint16_t &user)
{
    CfgParam params[2] = {{DBCLIENT_TOKEN_NCHAR_MAPPING, &nchar, 0}, {DBCLIENT_TOKEN_USER_VALUE, &user, 0}};
    CfgRequest request = {2, params, DBCLIENT_CFG_DATABASE, db};
    struct sqlca ca;
    return db2CfgGet(DBCLIENT_API_VERSION, &request, &ca);
}

int Set(const char *db, uint32_t token, uint16_t value, bool quiet = false)
{
    CfgParam param = {token, &value, 0};
    CfgRequest request = {1, &param, DBCLIENT_CFG_DATABASE, db};
    struct sqlca ca;
    int code = db2CfgSet(DBCLIENT_API_VERSION, &request, &ca);
    if (code < 0 && !quiet) {
        char text[1024];
        if (sqlaintp_api(text, sizeof text, 0, "db2sql.mo", &ca) > 0)
            fprintf(stderr, "stress: set failed: %s\n", text);
    }
    return code;
}

// Sets NCHAR_MAPPING of CRASH to start, start + 1, ... until killed.
int WorkerCrash(uint16_t start)
{
    for (uint16_t k = 0;; k = static_cast<uint16_t>((k + 1) % kRoundValues))
        if (Set("CRASH", DBCLIENT_TOKEN_NCHAR_MAPPING, static_cast<uint16_t>(start + k)) < 0)
            return 1;
}

int Crash(long kills)
{
    std::string work = TempDirMake();
    std::string dir = work + "/inst";
    InstanceMake(dir, {{"CRASH.cfg", "NCHAR_MAPPING = 0\nUSER_VALUE = " + std::to_string(kKept) + "\n", false}});
    EnvSet("DBCLIENT_INSTANCE", dir.c_str());
    std::mt19937 random(20261215);
    std::uniform_int_distribution<int> delay(500, 6000);
    long survived = 0, corrupted = 0, midReplace = 0, blocked = 0;

    for (long i = 0; i < kills; i++) {
        uint16_t start = static_cast<uint16_t>(1 + (i % 60) * kRoundValues);
        ProcessChild child = ProcessStart(ProcessSelf(), {"stress", "worker-crash", std::to_string(start)});
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        ProcessKill(child);
        ProcessWait(child);

        bool tempLeft = false;
        for (const std::string &name : DirList(dir))
            tempLeft = tempLeft || (name.size() > 4 && name.compare(name.size() - 4, 4, ".new") == 0);
        midReplace += tempLeft;

        // Each round starts from 0, so only 0 or this round's values may show.
        uint16_t nchar = 0, user = 0;
        int code = Get("CRASH", nchar, user);
        bool valid = code >= 0 && user == kKept && (nchar == 0 || (nchar >= start && nchar < start + kRoundValues));
        if (!valid) {
            corrupted++;
            fprintf(stderr, "stress: after kill %ld: code %d, NCHAR_MAPPING %u, USER_VALUE %u\n%s", i + 1, code,
                    nchar, user, FileRead(dir + "/CRASH.cfg").c_str());
        }
#ifndef _WIN32
        alarm(10); // a set that waits on a dead writer's lock ends the run
#endif
        if (Set("CRASH", DBCLIENT_TOKEN_NCHAR_MAPPING, 0) < 0)
            blocked++;
#ifndef _WIN32
        alarm(0);
#endif
        survived += valid;
    }
    printf("crash: kills=%ld survived=%ld corrupted=%ld kills-mid-replace=%ld failed-next-sets=%ld\n", kills,
           survived, corrupted, midReplace, blocked);
    TreeRemove(work);
    return corrupted == 0 && blocked == 0 ? 0 : 1;
}

struct Tally {
    long ops = 0, errors = 0, torn = 0, lost = 0, refused = 0;
    uint16_t last = 0;
};

void TallyWrite(const std::string &path, const Tally &t)
{
    FileWrite(path, std::to_string(t.ops) + " " + std::to_string(t.errors) + " " + std::to_string(t.torn) + " " +
                        std::to_string(t.lost) + " " + std::to_string(t.refused) + " " + std::to_string(t.last) +
                        "\n");
}

Tally TallyRead(const std::string &path)
{
    Tally t;
    unsigned last = 0;
    if (sscanf(FileRead(path).c_str(), "%ld %ld %ld %ld %ld %u", &t.ops, &t.errors, &t.torn, &t.lost, &t.refused,
               &last) != 6)
        t.errors++;
    t.last = static_cast<uint16_t>(last);
    return t;
}

// A writer owns one parameter and counts up. It must read back its own
// value, and never see the other parameter go back: either means an update
// was lost. A reader (token 0) checks that both only ever go up. A tolerant
// writer counts a failed set as refused (the file must then be as it was).
int WorkerConcurrent(uint32_t token, double seconds, const std::string &result, bool tolerant)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    Tally t;
    uint16_t seenNchar = 0, seenUser = 0;
    while (std::chrono::steady_clock::now() < end && t.last < 65535) {
        if (token) {
            uint16_t next = static_cast<uint16_t>(t.last + 1);
            int code = Set("CONC", token, next, tolerant);
            // A failed directory flush still replaced the file.
            if (code >= 0 || code == DBCLIENT_E_DIR_FLUSH)
                t.last = next;
            else if (tolerant)
                t.refused++;
            else
                t.errors++;
            t.ops++;
        }
        uint16_t nchar, user;
        int code = Get("CONC", nchar, user);
        t.ops++;
        if (code < 0) {
            t.torn++;
            continue;
        }
        uint16_t own = token == DBCLIENT_TOKEN_NCHAR_MAPPING ? nchar : user;
        if ((token && own != t.last) || nchar < seenNchar || user < seenUser)
            t.lost++;
        seenNchar = nchar;
        seenUser = user;
    }
    TallyWrite(result, t);
    return 0;
}

// A careless administrator, over and over: deletes every temporary file it
// sees, whether a leftover or in use, and deletes and recreates the lock
// file (which older versions, and Windows, lock).
int WorkerCareless(const std::string &dir, double seconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    long rounds = 0;
    while (std::chrono::steady_clock::now() < end) {
        std::vector<std::string> names;
        try {
            names = DirList(dir);
        } catch (...) {
            continue;
        }
        for (const std::string &name : names) {
            bool temporary = name.size() > 4 && name.compare(name.size() - 4, 4, ".new") == 0;
            if (!temporary && name != "CONC.lock")
                continue;
            std::remove((dir + "/" + name).c_str());
        }
        if (rounds % 2 == 0)
            FileCreateNew(dir + "/CONC.lock", "");
        rounds++;
    }
    return 0;
}

int Concurrency(double seconds, bool careless)
{
    std::string work = TempDirMake();
    std::string dir = work + "/inst";
    InstanceMake(dir, {{"CONC.cfg", "NCHAR_MAPPING = 0\nUSER_VALUE = 0\n", false}});
    EnvSet("DBCLIENT_INSTANCE", dir.c_str());
    const uint32_t roles[] = {DBCLIENT_TOKEN_NCHAR_MAPPING, DBCLIENT_TOKEN_USER_VALUE, 0, 0};
    std::vector<ProcessChild> children;
    for (size_t i = 0; i < 4; i++)
        children.push_back(ProcessStart(ProcessSelf(), {"stress", "worker-concurrent", std::to_string(roles[i]),
                                                        std::to_string(seconds), work + "/result" + std::to_string(i),
                                                        careless ? "1" : "0"}));
    ProcessChild admin = {};
    if (careless)
        admin = ProcessStart(ProcessSelf(), {"stress", "worker-careless", dir, std::to_string(seconds)});
    Tally total;
    uint16_t lastOf[2] = {};
    for (size_t i = 0; i < 4; i++) {
        int status = ProcessWait(children[i]);
        Tally t = TallyRead(work + "/result" + std::to_string(i));
        total.ops += t.ops;
        total.errors += t.errors + (status != 0);
        total.torn += t.torn;
        total.lost += t.lost;
        total.refused += t.refused;
        if (i < 2)
            lastOf[i] = t.last;
    }
    if (careless)
        total.errors += ProcessWait(admin) != 0;
    uint16_t nchar = 0, user = 0;
    if (Get("CONC", nchar, user) < 0 || nchar != lastOf[0] || user != lastOf[1])
        total.lost++;
    printf("%s: processes=%d seconds=%g operations=%ld torn-reads=%ld lost-updates=%ld errors=%ld", 
           careless ? "careless" : "concurrency", careless ? 5 : 4, seconds, total.ops, total.torn, total.lost,
           total.errors);
    if (careless)
        printf(" refused-sets=%ld", total.refused);
    printf("\n");
    TreeRemove(work);
    return total.torn == 0 && total.lost == 0 && total.errors == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[])
{
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "crash")
        return Crash(argc > 2 ? atol(argv[2]) : 1000);
    if (mode == "concurrency" || mode == "careless")
        return Concurrency(argc > 2 ? atof(argv[2]) : 3, mode == "careless");
    if (mode == "worker-crash" && argc == 3)
        return WorkerCrash(static_cast<uint16_t>(atoi(argv[2])));
    if (mode == "worker-concurrent" && argc == 6)
        return WorkerConcurrent(static_cast<uint32_t>(atol(argv[2])), atof(argv[3]), argv[4], argv[5][0] == '1');
    if (mode == "worker-careless" && argc == 4)
        return WorkerCareless(argv[2], atof(argv[3]));
    fprintf(stderr, "usage: stress crash [KILLS] | stress concurrency [SECONDS] | stress careless [SECONDS]\n");
    return 2;
}
