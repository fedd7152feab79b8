#include "proxy/Pop3ReadThread.h"

#include "platform/Beep.h"
#include "platform/Dialer.h"
#include "proxy/Pop3ServerModule.h"
#include "proxy/ProxyState.h"
#include "shared/EngineBinding.h"

namespace proxy {

namespace {

using namespace std::chrono_literals;

// The same local time of day one calendar day later: a day is 23 or 25 hours long when summer time begins or
// ends, and the daily check stays at the time of day the user chose.
platform::TClockTime NextDay(platform::TClockTime time) {
    std::tm local = platform::LocalTime(time);
    ++local.tm_mday;
    return platform::FromLocalTime(local);
}

// A thread's client until the run sets the account's time-out.
constexpr std::chrono::seconds kDefaultTimeout{60};

}  // namespace

TPop3ReadThread::TPop3ReadThread(TdmPop3Server& server, platform::TClock& clock)
    : LastCheckAt(clock.Now()),
      NextCheckAt(LastCheckAt),
      Pop3Client(std::make_unique<TPop3Client>(kDefaultTimeout)),
      Server(&server),
      FClock(clock) {}

TPop3ReadThread::~TPop3ReadThread() {
    Terminate();
    WaitFor();
}

void TPop3ReadThread::Resume() {
    FThread = std::thread([this] {
        Execute();
        // The client goes with the thread's end, not with the object.
        Pop3Client.reset();
        FFinished = true;
    });
}

void TPop3ReadThread::WaitFor() {
    if (FThread.joinable()) FThread.join();
}

void TPop3ReadThread::Execute() {
    switch (ScheduleMode) {
        case smInterval: {
            const auto interval = std::chrono::milliseconds(IntervalMs);
            platform::TClockTime now = FClock.Now();
            while (!Terminated()) {
                while (LastCheckAt + interval > now && !Terminated() && !CheckNow) {
                    FClock.SleepFor(kIntervalStep);
                    now = FClock.Now();
                }
                if (!Terminated() && !Busy) RunCheck();
                // A requested check does not move the schedule.
                if (!CheckNow) LastCheckAt = FClock.Now();
                CheckNow = false;
            }
            break;
        }
        case smDaily: {
            platform::TClockTime now = FClock.Now();
            while (!Terminated()) {
                while (now < NextCheckAt && !Terminated() && !CheckNow) {
                    FClock.SleepFor(kDailyStep);
                    now = FClock.Now();
                }
                if (Terminated()) break;
                if (now >= NextCheckAt || CheckNow) {
                    // A missed day is caught up at once, one day per pass, until the next check lies ahead.
                    if (!CheckNow) NextCheckAt = NextDay(NextCheckAt);
                    CheckNow = false;
                    if (!Busy) RunCheck();
                }
            }
            break;
        }
        default:
            while (!Terminated()) {
                while (!Terminated() && !CheckNow) FClock.SleepFor(kIntervalStep);
                if (!Terminated() && !Busy) RunCheck();
                CheckNow = false;
            }
            break;
    }
}

void TPop3ReadThread::RunCheck() {
    Busy = true;
    try {
        FetchAccount();
    } catch (const std::exception& error) {
        Pop3Client->Disconnect();
        platform::Beep("account " + std::to_string(AccountId) + " (" + Host + "): " + error.what());
    } catch (...) {
        Pop3Client->Disconnect();
        platform::Beep("account " + std::to_string(AccountId) + " (" + Host + "): the fetch failed");
    }
    Busy = false;
}

void TPop3ReadThread::FetchAccount() {
    std::unique_ptr<platform::TDialer> dialer = platform::MakeDialer();
    if (!shared::EngineHasConnection() && !DialEntry.empty()) dialer->Dial(DialEntry);

    Pop3Client->SetTimeout(std::chrono::seconds(TimeoutSeconds));
    Pop3Client->Connect(Host, Port, UserName, Password);
    if (Pop3Client->Connected()) {
        const int count = Pop3Client->Stat();
        for (int i = 1; i <= count; ++i) {
            TMessageHeader header = ParseMessageHeader(Pop3Client->Top(i));
            Pop3Client->ListSize(i);
            const bool spam = shared::EngineCheckBlock(header.Sender, DomainOf(header.Sender), header.Subject);
            if (!spam || SpamAction != hsRemoteDelete) {
                auto lines = Pop3Client->Retrieve(i);
                // A message the server will not give is neither stored nor deleted.
                if (!lines) continue;
                if (spam && SpamAction == hsMarkSubject) MarkSubject(*lines, SubjectPrefix);
                StoreMessage(*lines, spam && SpamAction == hsLocalDelete, header);
            }
            // A message leaves the server only through the QUIT below, and each of its rows is durable
            // before its DELE is even sent (StoreMessage), so a crash or a power cut at any point loses
            // nothing: what is not stored yet is still upstream.
            Pop3Client->Delete(i);
        }
        Pop3Client->Quit();
    }
    dialer->HangUp();
}

void TPop3ReadThread::StoreMessage(const std::vector<std::string>& lines, bool spam, const TMessageHeader& header) {
    std::string data;
    std::size_t total = 0;
    for (const std::string& line : lines) total += line.size() + 2;
    data.reserve(total);
    for (const std::string& line : lines) {
        data += line;
        data += "\r\n";
    }
    // The insert is a transaction of its own on a connection with synchronous=FULL in WAL mode: it returns
    // only once the journal holding the row is synced to disk, so the row survives a power cut before the
    // run deletes the message upstream. With one sync per message a run still fetches faster than fetchmail
    // (bench/fetch_vs_fetchmail.py), so the syncs are not batched. DatabaseLock is held for the insert only,
    // never while the thread waits for the server.
    std::scoped_lock lock(Server->DatabaseLock);
    SQLite::Statement insert = Server->Database().Prepare(TdmPop3Server::qryInsertMsg);
    insert.bind(":UserID", CurrentUserId.load());
    insert.bind(":AccountID", AccountId);
    // The exact size of what is stored, as the local server reports it to the mail programs: the server's
    // LIST size no longer fits once the subject is marked.
    insert.bind(":Size", static_cast<int64_t>(data.size()));
    insert.bind(":Data", data.data(), static_cast<int>(data.size()));
    insert.bind(":Subject", header.Subject);
    insert.bind(":Sender", header.Sender);
    if (header.Date)
        insert.bind(":Date", platform::FormatStoredDateTime(*header.Date));
    else
        insert.bind(":Date");
    insert.bind(":IsSpam", spam ? 1 : 0);
    insert.exec();
}

}  // namespace proxy
