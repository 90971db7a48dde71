// hall_loop: the event-loop driver of a hall of controllers.
//
// One shard per loop thread: an epoll set with the listeners of its members,
// their open connections (edge-triggered: a read step always tries recv
// first and waits only when nothing is there), an eventfd that wakes it to
// stop or to take requests from other threads (clients handed over, members
// refused or dropped), and one its save thread rings when a dispatch is done.
// A shared listener is watched by the first shard, which hands each client to
// its member's shard: a member's state is only ever touched by one thread.
// The machine's
// waits all last 5000 ms from the moment they begin, so the connections that
// wait are kept in one list in the order their waits end: the loop sleeps
// until the first of them, and at each wake-up ends those that are due.
//
// A read step is a recv of what the machine asks for; a send step one send
// (the socket is non-blocking, as tcp9001's client socket is, so a send that
// does not go out whole is reported as such, as there). A GET is answered on
// the loop thread; a PUT's dispatch goes to the save thread.
#include "hall_loop.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "controller.h"
#include "ether_parse.h"
#include "tcp9001.h"

namespace {

int64_t wall_ms() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int64_t steady_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// epoll's user data: what is ready, and which one.
enum class ready_kind : uint64_t { listener = 0, connection = 1, wake = 2, saved = 3, shared_listener = 4 };
constexpr int KIND_BITS = 3;
constexpr uint64_t tag(ready_kind kind, uint64_t index) {
    return index << KIND_BITS | static_cast<uint64_t>(kind);
}

constexpr int EVENTS_PER_WAIT = 256;
constexpr int ACCEPTS_PER_WAKE = 64;      // then the other ready sockets get their turn
constexpr int64_t ACCEPT_RETRY_MS = 100;  // after the open-file limit refused an accept
constexpr int LISTEN_BACKLOG = 5;         // as tcp9001's listener
// Behind the shared listener, a member's clients that wait while another is
// served: as many as its own listen queue would hold.
constexpr int WAITING_PER_MEMBER = LISTEN_BACKLOG;

// An accept refused for want of descriptors or memory: it is tried again
// after ACCEPT_RETRY_MS.
bool out_of_files(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

// Closes a client so that it sees a reset, as a client does that comes to
// an address where nothing listens.
void reset_close(int fd) {
    const linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(fd);
}

struct time_counter {
    std::array<std::atomic<uint64_t>, HALL_TIME_BUCKETS> buckets{};
    std::atomic<uint64_t> sum_us{0};
    std::atomic<uint64_t> count{0};

    void add(int64_t us) {
        int bucket = 0;
        while (bucket < static_cast<int>(HALL_TIME_BOUNDS_US.size()) && us > HALL_TIME_BOUNDS_US[bucket])
            ++bucket;
        buckets[bucket].fetch_add(1, std::memory_order_relaxed);
        sum_us.fetch_add(static_cast<uint64_t>(us), std::memory_order_relaxed);
        count.fetch_add(1, std::memory_order_relaxed);
    }
    void add_to(hall_histogram& h) const {
        for (int i = 0; i < HALL_TIME_BUCKETS; ++i) h.buckets[i] += buckets[i].load(std::memory_order_relaxed);
        h.sum_us += sum_us.load(std::memory_order_relaxed);
        h.count += count.load(std::memory_order_relaxed);
    }
};

// The transfer buffers of a shard's connections, mapped in one piece at
// start (a member has one connection at most, so a buffer each of its
// members). A page of a buffer is taken when the machine first writes
// there; what a long reply or body took is given back when its command
// ends, and all of it when the connection does. A client between commands
// so holds a page, not 256 KB, and a slot kept in the pool holds none.
class transfer_buffers {
public:
    transfer_buffers() = default;
    transfer_buffers(const transfer_buffers&) = delete;
    transfer_buffers& operator=(const transfer_buffers&) = delete;
    ~transfer_buffers() {
        if (base_ != nullptr) munmap(base_, stride() * count_);
    }

    bool map(std::size_t count) {
        count_ = count > 0 ? count : 1;
        void* p = mmap(nullptr, stride() * count_, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        base_ = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
        return base_ != nullptr;
    }
    std::size_t count() const { return count_; }
    char* at(std::size_t i) const { return base_ + i * stride(); }

    // After a command that wrote `used` bytes to buffer `i`: what lies past
    // its first page goes back (a header and a short reply stay within it).
    void used(std::size_t i, long used) const {
        if (used > static_cast<long>(page())) madvise(at(i) + page(), stride() - page(), MADV_DONTNEED);
    }
    void give_back(std::size_t i) const { madvise(at(i), stride(), MADV_DONTNEED); }

private:
    static std::size_t page() {
        static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        return size;
    }
    static std::size_t stride() { return (TCP9001_TRANSFER_SIZE + page() - 1) / page() * page(); }
    char* base_ = nullptr;
    std::size_t count_ = 0;
};

}  // namespace

// One connection: its machine, its transfer buffer, and where it stands.
struct connection_slot {
    uint32_t index = 0;  // in its shard's pool, and its transfer buffer's
    char* transfer = nullptr;
    std::optional<exchange> x;
    std::size_t member = 0;
    int fd = -1;
    uint64_t connection = 0;

    // The list of waiting connections, in the order their waits end.
    connection_slot* earlier = nullptr;
    connection_slot* later = nullptr;
    bool waiting = false;
    bool delayed = false;  // listed until a fault's delay ends, not a wait
    bool late = false;     // listed until the lateness before its answer ends
    int64_t wait_until = 0;

    connection_slot* next_free = nullptr;
    connection_slot* next_saved = nullptr;  // the save thread's queues

    // The command under way.
    bool open = false;
    hall_verb verb = hall_verb::other;
    bool answered_unknown = false;
    bool refused = false;
    bool waited_out = false;
    bool journal_done = false;  // a PUT's record is written before its "FIN"
    hall_outcome put_outcome = hall_outcome::ok;
    int64_t started_us = 0;
    int64_t started_ms = 0;
    int reply_length = 0;
    // A fault rule's or a recording's answer to the command under way.
    hall_answer answer;
    bool answer_taken = false;  // asked once per command, kept across a lateness
    int sends_after_answer = 0;
    int cut_left = 0;  // reply bytes a cut still lets through
};

// What another thread asks of a shard.
struct shard_request {
    // sync: nothing; carried out once what the loop was doing is done
    enum class kind : uint8_t { arrive, refuse, accept_again, drop, sync } what;
    std::size_t member;
    int fd;  // arrive: the client
};

struct hall_loop::shard {
    hall_loop* hall = nullptr;
    std::size_t index = 0;
    std::vector<std::size_t> members;  // indices into hall->members_
    int epoll = -1;
    int wake = -1;   // eventfd: stop
    int saved = -1;  // eventfd: the save thread finished dispatches
    std::atomic<bool> stopping{false};
    std::thread loop_thread;
    std::thread save_thread;

    // The pool: slots are made when all are busy and kept.
    std::vector<std::unique_ptr<connection_slot>> slots;
    transfer_buffers transfers;  // slot i's is transfers.at(i)
    connection_slot* free_slots = nullptr;
    connection_slot* first_waiting = nullptr;
    connection_slot* last_waiting = nullptr;

    // The save thread's queue in, and its finished dispatches out.
    std::mutex save_lock;
    std::condition_variable save_ready;
    connection_slot* to_save = nullptr;
    connection_slot* to_save_last = nullptr;
    connection_slot* saved_list = nullptr;
    // Dispatches handed to the save thread and carried out, for
    // finish_answered().
    uint64_t saves_queued = 0;    // under save_lock
    uint64_t saves_finished = 0;  // under save_lock
    std::condition_variable saves_caught_up;
    // Listeners closed while their members refuse, and where they were bound.
    std::vector<std::pair<std::size_t, sockaddr_in>> closed_listeners;
    // When to try again to listen for members that refuse no more (0: none).
    int64_t reopen_retry_ms = 0;

    // Requests from other threads, taken in one swap; how many were posted
    // and how many carried out, for settle().
    std::mutex inbox_lock;
    std::vector<shard_request> inbox;
    std::vector<shard_request> taking;
    uint64_t requests_posted = 0;  // under inbox_lock
    uint64_t requests_done = 0;    // under inbox_lock
    std::condition_variable requests_carried_out;
    // Members whose connection ended with clients in their queue: the next
    // is served once the events at hand are done (not from within the end of
    // the last, which would nest one call per waiting client).
    std::vector<std::size_t> to_start;
    // The shared listener (the first shard's): not watched until this time
    // after the open-file limit refused an accept; 0: watched.
    int64_t accept_resume_ms = 0;
    // Its members' listeners that the open-file limit refused an accept, not
    // watched until listeners_resume_ms (0: none); resting[i] for its i-th
    // member (member i * shards + index), so each is listed once.
    std::vector<std::size_t> resting_listeners;
    std::vector<bool> resting;
    int64_t listeners_resume_ms = 0;

    std::array<std::array<std::atomic<uint64_t>, HALL_OUTCOMES>, HALL_VERBS> exchanges{};
    std::atomic<uint64_t> open_connections{0};
    std::atomic<uint64_t> accepted{0};
    time_counter exchange_time;
    time_counter save_time;

    ~shard() {
        for (auto& s : slots)
            if (s->fd >= 0) close(s->fd);
        if (epoll >= 0) close(epoll);
        if (wake >= 0) close(wake);
        if (saved >= 0) close(saved);
    }

    hall_member& member_of(const connection_slot& s) { return hall->members_[s.member]; }

    // ---- The waiting list ------------------------------------------------------

    void unwait(connection_slot& s) {
        if (!s.waiting) return;
        (s.earlier ? s.earlier->later : first_waiting) = s.later;
        (s.later ? s.later->earlier : last_waiting) = s.earlier;
        s.earlier = s.later = nullptr;
        s.waiting = false;
    }


    // Every wait lasts as long, so a new one ends last: appended. A wait
    // already listed (a wake-up with nothing to read) keeps its place.
    void wait_for(connection_slot& s, int64_t until) {
        if (s.waiting && s.wait_until == until) return;
        unwait(s);
        s.wait_until = until;
        s.waiting = true;
        s.earlier = last_waiting;
        (last_waiting ? last_waiting->later : first_waiting) = &s;
        last_waiting = &s;
    }

    // ---- Listeners -------------------------------------------------------------

    // One-shot: a listener reports one ready client and is silent until it is
    // armed again, which is when its member's connection has ended.
    void watch_listener(std::size_t member) {
        const int listener = hall->members_[member].listener;
        if (listener < 0) return;  // refusing, or behind the shared listener
        epoll_event e{};
        e.events = EPOLLIN | EPOLLONESHOT;
        e.data.u64 = tag(ready_kind::listener, member);
        epoll_ctl(epoll, EPOLL_CTL_MOD, listener, &e);
    }

    void accept_client(std::size_t member) {
        hall_member& m = hall->members_[member];
        if (m.listener < 0) return;
        const int client = accept4(m.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) {
            if (out_of_files(errno)) {
                // The client waits in the listen queue until descriptors are
                // free: the listener is watched again a little later, not at
                // once (which would spin on the same refusal).
                if (!resting[member / hall->shards_.size()]) {
                    resting[member / hall->shards_.size()] = true;
                    resting_listeners.push_back(member);
                }
                if (listeners_resume_ms == 0) listeners_resume_ms = wall_ms() + ACCEPT_RETRY_MS;
                return;
            }
            watch_listener(member);  // nobody after all, or a failure: listen on
            return;
        }
        begin_connection(member, client);
    }

    void wake_resting_listeners() {
        listeners_resume_ms = 0;
        for (const std::size_t member : resting_listeners) {
            resting[member / hall->shards_.size()] = false;
            if (!hall->members_[member].connected.load(std::memory_order_relaxed)) watch_listener(member);
        }
        resting_listeners.clear();
    }

    // ---- The shared listener and its members' queues ---------------------------

    void watch_shared() {
        epoll_event e{};
        e.events = EPOLLIN | EPOLLONESHOT;
        e.data.u64 = tag(ready_kind::shared_listener, 0);
        epoll_ctl(epoll, EPOLL_CTL_MOD, hall->options_.shared.fd, &e);
    }

    // Takes the clients at hand and sends each to its member's shard.
    void accept_shared() {
        const hall_shared_listener& shared = hall->options_.shared;
        for (int n = 0; n < ACCEPTS_PER_WAKE; ++n) {
            const int client = accept4(shared.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (client < 0) {
                if (out_of_files(errno)) {
                    // The rest wait in the listen queue until descriptors are free.
                    accept_resume_ms = wall_ms() + ACCEPT_RETRY_MS;
                    return;
                }
                break;  // nobody more (or the client left already)
            }
            sockaddr_in local{};
            socklen_t size = sizeof local;
            const uint32_t address =
                getsockname(client, reinterpret_cast<sockaddr*>(&local), &size) == 0 && local.sin_family == AF_INET
                    ? ntohl(local.sin_addr.s_addr)
                    : 0;
            const uint64_t member = static_cast<uint64_t>(address) - shared.first_address;
            if (address < shared.first_address || member >= hall->members_.size() ||
                static_cast<std::size_t>(client) >= hall->queue_links_) {
                reset_close(client);  // no member there
                continue;
            }
            shard& owner = *hall->shards_[member % hall->shards_.size()];
            if (&owner == this) {
                arrive(member, client);
            } else {
                owner.post({shard_request::kind::arrive, member, client});
            }
        }
        watch_shared();
    }

    // A client of a member behind the shared listener: served now if the
    // member is free, else queued behind its other clients. The queue holds
    // what the member's own listen queue would: a client past it is reset,
    // once those that have left already are dropped from it.
    void arrive(std::size_t member, int client) {
        hall_member& m = hall->members_[member];
        if (m.refusing.load(std::memory_order_relaxed)) {
            reset_close(client);
            return;
        }
        if (!m.connected.load(std::memory_order_relaxed) && m.queue_first < 0) {
            begin_connection(member, client);
            return;
        }
        if (queued(m) >= WAITING_PER_MEMBER && drop_departed(m) >= WAITING_PER_MEMBER) {
            reset_close(client);
            return;
        }
        hall->next_in_queue_[client] = -1;
        if (m.queue_last >= 0) {
            hall->next_in_queue_[m.queue_last] = client;
        } else {
            m.queue_first = client;
        }
        m.queue_last = client;
    }

    int queued(const hall_member& m) const {
        int n = 0;
        for (int client = m.queue_first; client >= 0; client = hall->next_in_queue_[client]) ++n;
        return n;
    }

    // Closes the queued clients that have left (closed with nothing sent, or
    // reset); how many wait still.
    int drop_departed(hall_member& m) {
        int kept = 0;
        int before = -1;
        for (int client = m.queue_first; client >= 0;) {
            const int next = hall->next_in_queue_[client];
            char byte;
            const ssize_t n = recv(client, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                (before >= 0 ? hall->next_in_queue_[before] : m.queue_first) = next;
                if (m.queue_last == client) m.queue_last = before;
                close(client);
            } else {
                before = client;
                ++kept;
            }
            client = next;
        }
        return kept;
    }

    int next_waiting(hall_member& m) {
        const int client = m.queue_first;
        if (client < 0) return -1;
        m.queue_first = hall->next_in_queue_[client];
        if (m.queue_first < 0) m.queue_last = -1;
        return client;
    }

    void start_queued() {
        while (!to_start.empty()) {
            const std::size_t member = to_start.back();
            to_start.pop_back();
            hall_member& m = hall->members_[member];
            if (m.connected.load(std::memory_order_relaxed)) continue;
            const int client = next_waiting(m);
            if (client >= 0) begin_connection(member, client);
        }
    }

    // ---- Requests from other threads -------------------------------------------

    void post(const shard_request& request) {
        {
            const std::lock_guard lock(inbox_lock);
            inbox.push_back(request);
            ++requests_posted;
        }
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(wake, &one, sizeof one);
    }

    void take_requests() {
        uint64_t count;
        [[maybe_unused]] const ssize_t n = read(wake, &count, sizeof count);
        {
            const std::lock_guard lock(inbox_lock);
            std::swap(inbox, taking);
        }
        for (const shard_request& r : taking) {
            switch (r.what) {
                case shard_request::kind::arrive: arrive(r.member, r.fd); break;
                case shard_request::kind::refuse: refuse(r.member); break;
                case shard_request::kind::accept_again: accept_again(r.member); break;
                case shard_request::kind::drop: drop(r.member); break;
                case shard_request::kind::sync: break;
            }
        }
        {
            const std::lock_guard lock(inbox_lock);
            requests_done += taking.size();
        }
        requests_carried_out.notify_all();
        taking.clear();
    }

    void settle() {
        std::unique_lock lock(inbox_lock);
        const uint64_t target = requests_posted;
        requests_carried_out.wait(lock, [&] { return requests_done >= target || stopping.load(); });
    }

    // Returns once the save thread has carried out every dispatch handed to
    // it before this call.
    void saves_settle() {
        std::unique_lock lock(save_lock);
        const uint64_t target = saves_queued;
        saves_caught_up.wait(lock, [&] { return saves_finished >= target || stopping.load(); });
    }

    // The member's listener is closed (which resets the clients in its
    // listen queue), or its queued clients reset.
    void refuse(std::size_t member) {
        hall_member& m = hall->members_[member];
        if (m.listener >= 0) {
            sockaddr_in bound{};
            socklen_t size = sizeof bound;
            if (getsockname(m.listener, reinterpret_cast<sockaddr*>(&bound), &size) != 0) return;
            epoll_ctl(epoll, EPOLL_CTL_DEL, m.listener, nullptr);
            close(m.listener);
            m.listener = -1;
            closed_listeners.push_back({member, bound});
        }
        for (int client = next_waiting(m); client >= 0; client = next_waiting(m)) reset_close(client);
    }

    // Listens again where it listened before it refused. When the address
    // cannot be had yet, tries again a little later.
    void accept_again(std::size_t member) {
        hall_member& m = hall->members_[member];
        const auto closed = std::find_if(closed_listeners.begin(), closed_listeners.end(),
                                         [&](const auto& c) { return c.first == member; });
        if (closed == closed_listeners.end()) return;  // behind the shared listener: nothing to open
        const sockaddr_in bound = closed->second;
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1;
        if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0 ||
            listen(fd, LISTEN_BACKLOG) != 0) {
            if (fd >= 0) close(fd);
            reopen_retry_ms = wall_ms() + ACCEPT_RETRY_MS;
            return;
        }
        closed_listeners.erase(closed);
        epoll_event e{};  // added unarmed: armed now only if the member is free
        e.events = EPOLLONESHOT;
        e.data.u64 = tag(ready_kind::listener, member);
        epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e);
        m.listener = fd;
        if (!m.connected.load(std::memory_order_relaxed)) watch_listener(member);
    }

    void reopen_listeners() {
        reopen_retry_ms = 0;
        for (std::size_t i = closed_listeners.size(); i-- > 0;) {
            const std::size_t member = closed_listeners[i].first;
            if (!hall->members_[member].refusing.load(std::memory_order_relaxed)) accept_again(member);
        }
    }

    // Shuts the member's connection down: the machine then meets the end
    // of the socket at its next step, as it does when a client drops it.
    void drop(std::size_t member) {
        for (auto& s : slots)
            if (s->fd >= 0 && s->member == member) shutdown(s->fd, SHUT_RDWR);
    }

    void begin_connection(std::size_t member, int client) {
        hall_member& m = hall->members_[member];
        connection_slot* taken = take_slot();
        if (taken == nullptr) {
            reset_close(client);
            watch_listener(member);
            return;
        }
        connection_slot& s = *taken;
        s.member = member;
        s.fd = client;
        accepted.fetch_add(1, std::memory_order_relaxed);
        s.connection = m.connections.fetch_add(1, std::memory_order_relaxed) + 1;
        s.open = false;
        s.waited_out = false;
        epoll_event e{};
        e.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        e.data.u64 = tag(ready_kind::connection, s.index);
        epoll_ctl(epoll, EPOLL_CTL_ADD, client, &e);
        open_connections.fetch_add(1, std::memory_order_relaxed);
        m.connected.store(true, std::memory_order_relaxed);

        controller& c = *m.c;
        if (hall->options_.exchange.loop_lines) c.out.print("connected... ");
        c.out.flush();
        s.x.emplace(std::span<char>(s.transfer, TCP9001_TRANSFER_SIZE), c.out,
                    hall->options_.exchange);
        s.x->start(wall_ms());
        drive(s);
    }

    // Null when every transfer buffer is lent (never: a member has one
    // connection at most).
    connection_slot* take_slot() {
        if (free_slots == nullptr) {
            if (slots.size() >= transfers.count()) return nullptr;
            slots.push_back(std::make_unique<connection_slot>());
            slots.back()->index = static_cast<uint32_t>(slots.size() - 1);
            slots.back()->transfer = transfers.at(slots.size() - 1);
            return slots.back().get();
        }
        connection_slot& s = *free_slots;
        free_slots = s.next_free;
        return &s;
    }

    // What the HTTP side reports (connected, open connections; the command's
    // counts and journal record were made by end_command) is stored before
    // the close: a client that sees the close and then asks finds it true.
    void end_connection(connection_slot& s) {
        unwait(s);
        hall_member& m = member_of(s);
        m.connected.store(false, std::memory_order_relaxed);
        open_connections.fetch_sub(1, std::memory_order_relaxed);
        close(s.fd);  // also leaves the epoll set
        s.fd = -1;
        s.x.reset();
        transfers.give_back(s.index);
        s.next_free = free_slots;
        free_slots = &s;
        if (m.queue_first >= 0) {
            to_start.push_back(s.member);
        } else {
            watch_listener(s.member);
        }
    }

    // ---- Commands: what each exchange was, for the figures and the journal ----

    void begin_command(connection_slot& s, hall_verb verb) {
        s.open = true;
        s.verb = verb;
        s.answer = {};
        s.answer_taken = false;
        s.sends_after_answer = 0;
        s.answered_unknown = s.refused = s.waited_out = s.journal_done = false;
        s.reply_length = 0;
    }

    void end_command(connection_slot& s, hall_outcome outcome, std::string_view raw = {},
                     const hall_exchange* described = nullptr) {
        if (s.answer.fault != hall_fault::none) outcome = hall_outcome::fault;
        const int64_t us = steady_us() - s.started_us;
        exchanges[static_cast<int>(s.verb)][static_cast<int>(outcome)].fetch_add(
            1, std::memory_order_relaxed);
        exchange_time.add(us);
        hall_member& m = member_of(s);
        m.exchanges.fetch_add(1, std::memory_order_relaxed);
        m.last_failed.store(outcome != hall_outcome::ok, std::memory_order_relaxed);
        s.open = false;
        if (!s.journal_done) journal(s, outcome, us, raw, described);
    }

    void journal(connection_slot& s, hall_outcome outcome, int64_t us, std::string_view raw,
                 const hall_exchange* described) {
        if (hall->options_.exchange_ended == nullptr) return;
        hall_exchange ended = described != nullptr ? *described : hall_exchange{};
        ended.member = s.member;
        ended.fault = s.answer.fault;
        ended.connection = s.connection;
        ended.verb = s.verb;
        ended.raw_verb = raw;
        ended.outcome = outcome;
        ended.at_ms = s.started_ms;
        ended.us = us;
        if (s.verb == hall_verb::get && s.x) {
            ended.name = trimmed_name(*s.x);
            if (s.reply_length > 0) {
                ended.has_reply = true;
                ended.reply = std::string_view(s.transfer, static_cast<std::size_t>(s.reply_length));
            }
        }
        hall->options_.exchange_ended(ended, hall->options_.context);
    }

    static std::string_view trimmed_name(const exchange& x) {
        std::string_view name(x.get_name());
        while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
        return name;
    }

    // The header read ended: what command it starts.
    void header_read(connection_slot& s) {
        const int count = s.x->header_count();
        if (count == 0) return;  // the client ended the connection between commands
        s.started_us = steady_us();
        s.started_ms = wall_ms();
        const std::string_view bytes(s.transfer, count > 0 ? static_cast<std::size_t>(count) : 0);
        if (count < 0) {
            const bool waited_out = s.waited_out;
            begin_command(s, hall_verb::other);
            end_command(s, waited_out ? hall_outcome::timeout : hall_outcome::closed);
            return;
        }
        if (count < protocol::HEADER_SIZE) {
            begin_command(s, hall_verb::other);
            end_command(s, hall_outcome::bad_header, bytes);
        } else if (protocol::has_verb(bytes, protocol::GET)) {
            begin_command(s, hall_verb::get);
        } else if (protocol::has_verb(bytes, protocol::PUT)) {
            begin_command(s, hall_verb::put);
        } else if (protocol::has_verb(bytes, protocol::PING)) {
            begin_command(s, hall_verb::ping);
            end_command(s, hall_outcome::ok);
        } else if (protocol::has_verb(bytes, protocol::DISCONNECT)) {
            begin_command(s, hall_verb::disconnect);
            end_command(s, hall_outcome::ok);
        } else {
            begin_command(s, hall_verb::other);
            end_command(s, hall_outcome::bad_header, bytes);
        }
    }

    // A PUT's record is made before its "FIN", as the lone lab's is.
    void put_received(connection_slot& s) {
        const int length = s.x->body_length();
        if (length < 0) return;  // ends as the connection closes
        hall_exchange described;
        const std::string_view body(s.x->body(), static_cast<std::size_t>(length));
        const std::size_t name_end = body.find('\0');
        bool known = false;
        if (name_end == std::string_view::npos) {
            described.has_payload = length > 0;
            described.payload = body;
        } else {
            described.name = body.substr(0, name_end);
            described.has_payload = true;
            described.payload = body.substr(name_end + 1);
            for (const auto* row = put_commands; row->name != nullptr; ++row)
                if (std::strncmp(row->name, body.data(), 20) == 0) known = true;
        }
        const hall_outcome outcome =
            name_end == std::string_view::npos ? (length > 0 ? hall_outcome::unknown : hall_outcome::ok)
            : known                            ? hall_outcome::ok
                                               : hall_outcome::unknown;
        const hall_outcome result = s.answer.fault != hall_fault::none ? hall_outcome::fault : outcome;
        journal(s, result, steady_us() - s.started_us, {}, &described);
        s.journal_done = true;
        s.put_outcome = result;
    }

    // ---- Steered answers: faults and recorded replies --------------------------

    // A delay parks the connection in the waiting list, in order of its end.
    void delay(connection_slot& s, int ms) {
        unwait(s);
        s.delayed = true;
        s.waiting = true;
        s.wait_until = wall_ms() + ms;
        connection_slot* after = last_waiting;
        while (after != nullptr && after->wait_until > s.wait_until) after = after->earlier;
        s.earlier = after;
        s.later = after != nullptr ? after->later : first_waiting;
        (s.later ? s.later->earlier : last_waiting) = &s;
        (after ? after->later : first_waiting) = &s;
    }

    // Keeps the command's answer; true when it is to come late (the
    // connection then waits in the list and goes on from this step after).
    bool take_answer(connection_slot& s, const hall_answer& answer) {
        s.answer = answer;
        s.answer_taken = true;
        if (answer.late_ms <= 0) return false;
        s.late = true;
        delay(s, answer.late_ms);
        return true;
    }

    // The GET's reply is in the transfer buffer (-1: unknown name): answer
    // it now, or once the fault's delay is over.
    void answer_get(connection_slot& s, int length) {
        s.reply_length = length;
        s.answered_unknown = length < 0;
        if (s.answer.fault == hall_fault::cut) s.cut_left = length > 0 ? length / 2 : 0;
        if (s.answer.fault == hall_fault::delay && s.answer.delay_ms > 0) {
            delay(s, s.answer.delay_ms);
            return;
        }
        s.x->answer(length, wall_ms());
    }

    // The PUT's body is in: "FIN" and the dispatch, now or after a delay.
    void accept_put(connection_slot& s) {
        put_received(s);
        if (s.answer.fault == hall_fault::unknown && deb_ether_parse) member_of(s).c->out.line("not found");
        s.x->accept_put(s.answer.fault != hall_fault::unknown, wall_ms());
    }

    void delay_over(connection_slot& s) {
        s.delayed = false;
        if (s.late) {  // the answer, taken before the wait, goes on from its start
            s.late = false;
            drive(s);
            return;
        }
        if (s.x->step() == exchange_step::get) {
            s.x->answer(s.reply_length, wall_ms());
        } else {
            accept_put(s);
        }
        drive(s);
    }

    // One send step, as a cut or a garble changes it.
    void send_step(connection_slot& s) {
        exchange& x = *s.x;
        std::span<const char> bytes = x.to_send();
        const bool after_answer = s.verb == hall_verb::get && s.open && x.step() == exchange_step::send;
        const int nth = after_answer ? s.sends_after_answer++ : -1;
        if (s.answer.fault == hall_fault::garble && nth == 0) bytes = std::span<const char>("GARBLEDHEADER", 13);
        bool cut_now = false;
        if (s.answer.fault == hall_fault::cut && nth > 0) {
            if (static_cast<int>(bytes.size()) >= s.cut_left) {
                bytes = bytes.first(static_cast<std::size_t>(s.cut_left));
                cut_now = true;
            }
            s.cut_left -= static_cast<int>(bytes.size());
        }
        const ssize_t n =
            bytes.empty() ? 0 : send(s.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (cut_now || (s.answer.fault == hall_fault::cut && nth == 0 && s.cut_left == 0)) {
            if (nth == 0 && s.reply_length < 0) {
                x.sent(n == static_cast<ssize_t>(bytes.size()), wall_ms());  // an unknown name ends anyway
                return;
            }
            x.close();
            return;
        }
        x.sent(n == static_cast<ssize_t>(bytes.size()), wall_ms());
    }

    // ---- Driving the machine ---------------------------------------------------

    void drive(connection_slot& s) {
        exchange& x = *s.x;
        controller& c = *member_of(s).c;
        for (;;) {
            if (s.open && x.between_commands()) {
                end_command(s, s.answered_unknown ? hall_outcome::unknown
                               : s.refused        ? hall_outcome::err
                               : s.journal_done   ? s.put_outcome
                                                  : hall_outcome::ok);
                // The reply or body is no longer needed (a PUT's is ended by a NUL).
                transfers.used(s.index, std::max<long>(s.reply_length, x.body_length()) + 1);
            }
            switch (x.step()) {
                case exchange_step::read: {
                    const std::span<char> into = x.read_into();
                    const ssize_t got = recv(s.fd, into.data(), into.size(), MSG_DONTWAIT);
                    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                        wait_for(s, x.wait_until());
                        return;
                    }
                    unwait(s);
                    x.received(got < 0 ? -1 : static_cast<int>(got), wall_ms());
                    break;
                }
                case exchange_step::send: send_step(s); break;
                case exchange_step::header:
                    header_read(s);
                    x.proceed(wall_ms());
                    break;
                case exchange_step::get: {
                    if (hall->options_.answer_get != nullptr) {
                        if (!s.answer_taken &&
                            take_answer(s, hall->options_.answer_get(s.member, trimmed_name(x), hall->options_.context)))
                            return;
                        if (s.answer.fault == hall_fault::close) {
                            x.close();
                            break;
                        }
                        if (s.answer.fault == hall_fault::unknown) {
                            answer_get(s, -1);
                            if (s.delayed) return;
                            break;
                        }
                        if (s.answer.reply_length != HALL_NO_REPLY) {
                            const int length = std::min(s.answer.reply_length, protocol::MAX_BODY);
                            if (length > 0) std::memcpy(s.transfer, s.answer.reply, static_cast<std::size_t>(length));
                            answer_get(s, length);
                            if (s.delayed) return;
                            break;
                        }
                    }
                    if (!member_of(s).settled.load(std::memory_order_relaxed)) {
                        // Its first command may create its files.
                        if (alone()) {
                            run_saving_command(s);
                            answer_get(s, s.reply_length);
                            if (s.delayed) return;
                            break;
                        }
                        to_save_thread(s);
                        return;
                    }
                    int length;
                    {
                        const std::lock_guard lock(member_of(s).lock);
                        const controller_scope scope(c);
                        length = ether_get_data(x.get_name(), s.transfer);
                    }
                    answer_get(s, length);
                    if (s.delayed) return;
                    break;
                }
                case exchange_step::put:
                    if (x.body_length() < 0) {
                        x.close();
                        break;
                    }
                    if (hall->options_.answer_put != nullptr) {
                        const std::string_view body(x.body(), static_cast<std::size_t>(x.body_length()));
                        const std::size_t name_end = body.find('\0');
                        if (!s.answer_taken && name_end != std::string_view::npos &&
                            take_answer(s, hall->options_.answer_put(s.member, body.substr(0, name_end),
                                                                     hall->options_.context)))
                            return;
                        if (s.answer.fault == hall_fault::close) {
                            put_received(s);
                            x.close();
                            break;
                        }
                        if (s.answer.fault == hall_fault::delay && s.answer.delay_ms > 0) {
                            delay(s, s.answer.delay_ms);
                            return;
                        }
                    }
                    accept_put(s);
                    break;
                case exchange_step::dispatch:
                    if (x.dispatch_wanted()) {
                        if (alone()) {
                            run_saving_command(s);
                        } else {
                            to_save_thread(s);
                            return;  // parked until its dispatch is done
                        }
                    }
                    x.proceed(wall_ms());
                    break;
                case exchange_step::refused:
                    s.refused = true;
                    x.proceed(wall_ms());
                    break;
                case exchange_step::closed:
                    if (s.open)
                        end_command(s, s.answered_unknown ? hall_outcome::unknown
                                       : s.verb == hall_verb::disconnect ? hall_outcome::ok
                                       : s.waited_out                    ? hall_outcome::timeout
                                                                         : hall_outcome::closed);
                    end_connection(s);
                    return;
            }
        }
    }

    void readable(connection_slot& s) {
        if (s.fd < 0 || !s.x || s.x->step() != exchange_step::read) return;
        drive(s);
    }

    void expire_waits(int64_t now) {
        while (first_waiting != nullptr && first_waiting->wait_until <= now) {
            connection_slot& s = *first_waiting;
            unwait(s);
            if (s.delayed) {
                delay_over(s);
                continue;
            }
            s.waited_out = true;
            s.x->waited_out(now);
            drive(s);
        }
    }

    // ---- The save thread -------------------------------------------------------

    // A command that may flush to disk: a PUT's dispatch, or a controller's
    // first GET (which creates its files).
    void run_saving_command(connection_slot& s) {
        hall_member& m = member_of(s);
        const int64_t began = steady_us();
        {
            const std::lock_guard lock(m.lock);
            const controller_scope scope(*m.c);
            if (s.x->step() == exchange_step::get) {
                s.reply_length = ether_get_data(s.x->get_name(), s.transfer);
            } else {
                ether_put_data(s.x->body(), s.x->body_length());
            }
        }
        save_time.add(steady_us() - began);
        m.settled.store(true, std::memory_order_relaxed);
    }

    // With no other connection open on this loop, a save holds up nobody
    // but a client that comes meanwhile, and that one for no longer than
    // the disk takes for this save: it runs here, without the two thread
    // switches of the save thread.
    bool alone() const { return open_connections.load(std::memory_order_relaxed) == 1; }

    void to_save_thread(connection_slot& s) {
        unwait(s);
        {
            const std::lock_guard lock(save_lock);
            s.next_saved = nullptr;
            (to_save_last ? to_save_last->next_saved : to_save) = &s;
            to_save_last = &s;
            ++saves_queued;
        }
        save_ready.notify_one();
    }

    void save_loop() {
        for (;;) {
            connection_slot* s;
            {
                std::unique_lock lock(save_lock);
                save_ready.wait(lock, [&] { return to_save != nullptr || stopping.load(); });
                if (stopping.load()) return;
                s = to_save;
                to_save = s->next_saved;
                if (to_save == nullptr) to_save_last = nullptr;
            }
            run_saving_command(*s);
            {
                const std::lock_guard lock(save_lock);
                s->next_saved = saved_list;
                saved_list = s;
                ++saves_finished;
            }
            saves_caught_up.notify_all();
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = write(saved, &one, sizeof one);
        }
    }

    void saves_done() {
        uint64_t count;
        [[maybe_unused]] const ssize_t n = read(saved, &count, sizeof count);
        connection_slot* done;
        {
            const std::lock_guard lock(save_lock);
            done = saved_list;
            saved_list = nullptr;
        }
        while (done != nullptr) {
            connection_slot& s = *done;
            done = s.next_saved;
            if (s.x->step() == exchange_step::get) {
                answer_get(s, s.reply_length);
                if (s.delayed) continue;
            } else {
                s.x->proceed(wall_ms());
            }
            drive(s);
        }
    }

    // ---- The loop --------------------------------------------------------------

    void run() {
        std::array<epoll_event, EVENTS_PER_WAIT> ready{};
        while (!stopping.load(std::memory_order_relaxed)) {
            int64_t until = first_waiting != nullptr ? first_waiting->wait_until : -1;
            for (const int64_t at : {accept_resume_ms, reopen_retry_ms, listeners_resume_ms})
                if (at != 0 && (until < 0 || at < until)) until = at;
            int timeout = -1;
            if (until >= 0) {
                const int64_t left = until - wall_ms();
                timeout = left <= 0 ? 0 : left > 60000 ? 60000 : static_cast<int>(left);
            }
            const int n = epoll_wait(epoll, ready.data(), EVENTS_PER_WAIT, timeout);
            for (int i = 0; i < n; ++i) {
                const uint64_t data = ready[i].data.u64;
                const uint64_t index = data >> KIND_BITS;
                switch (static_cast<ready_kind>(data & ((1 << KIND_BITS) - 1))) {
                    case ready_kind::listener: accept_client(index); break;
                    case ready_kind::shared_listener: accept_shared(); break;
                    case ready_kind::connection: readable(*slots[index]); break;
                    case ready_kind::saved: saves_done(); break;
                    case ready_kind::wake: take_requests(); break;
                }
            }
            const int64_t now = wall_ms();
            expire_waits(now);
            if (accept_resume_ms != 0 && now >= accept_resume_ms) {
                accept_resume_ms = 0;
                watch_shared();
            }
            if (reopen_retry_ms != 0 && now >= reopen_retry_ms) reopen_listeners();
            if (listeners_resume_ms != 0 && now >= listeners_resume_ms) wake_resting_listeners();
            start_queued();
        }
    }
};

hall_loop::hall_loop(std::span<hall_member> members, hall_options options)
    : members_(members), options_(options) {}

hall_loop::~hall_loop() { stop(); }

int hall_default_threads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int>(n) : 1;
}

bool hall_loop::start(std::string* problem) {
    int threads = options_.threads > 0 ? options_.threads : hall_default_threads();
    if (static_cast<std::size_t>(threads) > members_.size())
        threads = members_.empty() ? 1 : static_cast<int>(members_.size());
    const bool shared = options_.shared.fd >= 0;
    if (shared) {
        // Every descriptor this process can open may wait in a queue.
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        queue_links_ = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > (1u << 24)
                           ? (1u << 24)
                           : static_cast<std::size_t>(limit.rlim_cur);
        next_in_queue_.reset(new int[queue_links_]);
    }
    for (int t = 0; t < threads; ++t) {
        auto sh = std::make_unique<shard>();
        sh->hall = this;
        sh->index = static_cast<std::size_t>(t);
        sh->inbox.reserve(256);
        sh->taking.reserve(256);
        sh->epoll = epoll_create1(EPOLL_CLOEXEC);
        sh->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        sh->saved = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (sh->epoll < 0 || sh->wake < 0 || sh->saved < 0) {
            *problem = std::string("cannot create the event loop: ") + std::strerror(errno);
            return false;
        }
        // Its members: every t-th from the t-th.
        const std::size_t first = static_cast<std::size_t>(t), every = static_cast<std::size_t>(threads);
        const std::size_t its_members = members_.size() > first ? (members_.size() - first + every - 1) / every : 0;
        if (!sh->transfers.map(its_members)) {
            *problem = std::string("cannot map the transfer buffers: ") + std::strerror(errno);
            return false;
        }
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = tag(ready_kind::wake, 0);
        epoll_ctl(sh->epoll, EPOLL_CTL_ADD, sh->wake, &e);
        e.data.u64 = tag(ready_kind::saved, 0);
        epoll_ctl(sh->epoll, EPOLL_CTL_ADD, sh->saved, &e);
        shards_.push_back(std::move(sh));
    }
    for (std::size_t i = 0; i < members_.size(); ++i) {
        shard& sh = *shards_[i % shards_.size()];
        sh.members.push_back(i);
        sh.resting.push_back(false);
        const int listener = members_[i].listener;
        if (listener < 0) continue;
        fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK);
        epoll_event e{};
        e.events = EPOLLIN | EPOLLONESHOT;
        e.data.u64 = tag(ready_kind::listener, i);
        if (epoll_ctl(sh.epoll, EPOLL_CTL_ADD, listener, &e) != 0) {
            *problem = std::string("cannot watch a listener: ") + std::strerror(errno);
            return false;
        }
    }
    for (auto& sh : shards_) sh->resting_listeners.reserve(sh->members.size());
    if (shared) {
        for (auto& sh : shards_) sh->to_start.reserve(sh->members.size());
        const int fd = options_.shared.fd;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        epoll_event e{};
        e.events = EPOLLIN | EPOLLONESHOT;
        e.data.u64 = tag(ready_kind::shared_listener, 0);
        if (epoll_ctl(shards_.front()->epoll, EPOLL_CTL_ADD, fd, &e) != 0) {
            *problem = std::string("cannot watch the listener: ") + std::strerror(errno);
            return false;
        }
    }
    for (auto& sh : shards_) {
        shard* p = sh.get();
        p->save_thread = std::thread([p] { p->save_loop(); });
        p->loop_thread = std::thread([p] { p->run(); });
    }
    return true;
}

void hall_loop::stop() {
    for (auto& sh : shards_) {
        {
            const std::lock_guard lock(sh->save_lock);
            sh->stopping.store(true);
        }
        sh->save_ready.notify_all();
        sh->saves_caught_up.notify_all();
        { const std::lock_guard lock(sh->inbox_lock); }  // a settle() then sees the stop
        sh->requests_carried_out.notify_all();
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(sh->wake, &one, sizeof one);
    }
    for (auto& sh : shards_) {
        if (sh->loop_thread.joinable()) sh->loop_thread.join();
        if (sh->save_thread.joinable()) sh->save_thread.join();
        for (const shard_request& r : sh->inbox)
            if (r.what == shard_request::kind::arrive) close(r.fd);
    }
    if (next_in_queue_) {
        for (hall_member& m : members_) {
            for (int client = m.queue_first; client >= 0; client = next_in_queue_[client]) close(client);
            m.queue_first = m.queue_last = -1;
        }
    }
    shards_.clear();
}

void hall_loop::set_refusing(std::size_t member, bool refusing) {
    if (member >= members_.size() || shards_.empty()) return;
    members_[member].refusing.store(refusing);
    shards_[member % shards_.size()]->post(
        {refusing ? shard_request::kind::refuse : shard_request::kind::accept_again, member, -1});
}

void hall_loop::drop_connection(std::size_t member) {
    if (member >= members_.size() || shards_.empty()) return;
    shards_[member % shards_.size()]->post({shard_request::kind::drop, member, -1});
}

void hall_loop::settle() {
    for (auto& sh : shards_) sh->settle();
}

void hall_loop::finish_answered() {
    // A loop thread takes its requests between two events: once it has
    // taken this one, every "FIN" it sent before has its dispatch done on
    // the loop thread or handed to the save thread.
    for (auto& sh : shards_) sh->post({shard_request::kind::sync, 0, -1});
    for (auto& sh : shards_) sh->settle();
    for (auto& sh : shards_) sh->saves_settle();
}

hall_figures hall_loop::figures() const {
    hall_figures f;
    for (const auto& sh : shards_) {
        for (int v = 0; v < HALL_VERBS; ++v)
            for (int o = 0; o < HALL_OUTCOMES; ++o)
                f.exchanges[v][o] += sh->exchanges[v][o].load(std::memory_order_relaxed);
        f.open_connections += sh->open_connections.load(std::memory_order_relaxed);
        f.accepted += sh->accepted.load(std::memory_order_relaxed);
        sh->exchange_time.add_to(f.exchange_time);
        sh->save_time.add_to(f.save_time);
    }
    return f;
}
