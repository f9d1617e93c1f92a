/*
 * Works out when jobs are due and hands them to a task pool from one loop thread. A schedule
 * answers a single question, the next moment after a given one, with TimePoint::max() meaning
 * there is none; text expressions, fixed intervals, single moments and calendar periods all reduce
 * to that. Scheduler keeps the next time of each entry under mu_. Loop sleeps until the earliest
 * of them, advances the due entries, then submits their jobs with the lock released. Stop ends the
 * loop and makes queued runs skip their job; the destructor also joins the thread.
 */
#include "frame/cron/cron.h"
#include "frame/task/pool.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <sstream>
#include <vector>

#include "frame/log/log.h"

namespace core::cron {
namespace {

// Marks a field written as "*" or "?". Field values go no higher than 59, so bit 63 is free for
// the mark, which DayMatches reads.
constexpr uint64_t kStar = 1ULL << 63;

struct Bounds {
  int min;
  int max;
  const char* const* names;  // names for min..max, or null
};

const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
const char* const kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

const Bounds kSeconds{0, 59, nullptr};
const Bounds kMinutes{0, 59, nullptr};
const Bounds kHours{0, 23, nullptr};
const Bounds kDom{1, 31, nullptr};
const Bounds kMonth{1, 12, kMonths};
const Bounds kDow{0, 6, kDays};

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Names are tried first, ignoring case, and give min plus their index: "Mar" has index 2 in
// kMonths and yields 3. Numbers may hold digits only, so a sign or a blank fails. Limits are not
// checked here but in ParseRange.
Result<int> ParseValue(const std::string& text, const Bounds& b) {
  if (b.names) {
    auto l = Lower(text);
    for (int i = 0; i <= b.max - b.min; ++i) {
      if (l == b.names[i]) return b.min + i;
    }
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    return Fail(Errorf(fmt::format("failed to parse int from {}", text)));
  return std::stoi(text);
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  // getline yields no empty last piece after a trailing separator. Adding it makes "5-" split into
  // "5" and "", which ParseValue then rejects instead of the text passing as a plain 5.
  if (!s.empty() && s.back() == sep) out.emplace_back();
  return out;
}

// Reads one value, range or star with an optional step into a mask where bit i stands for value i.
// In the minutes field "10/20" starts at 10, runs through 59 and sets bits 10, 30 and 50.
Result<uint64_t> ParseRange(const std::string& expr, const Bounds& b) {
  auto step_parts = Split(expr, '/');
  if (step_parts.empty() || step_parts.size() > 2) return Fail(Errorf(fmt::format("too many slashes: {}", expr)));
  const std::string& range = step_parts[0];
  int start, end;
  uint64_t extra = 0;
  if (range == "*" || range == "?") {
    start = b.min;
    end = b.max;
    extra = kStar;
  } else {
    auto lo_hi = Split(range, '-');
    if (lo_hi.size() > 2) return Fail(Errorf(fmt::format("too many hyphens: {}", expr)));
    auto lo = ParseValue(lo_hi[0], b);
    if (!lo) return Fail(lo.error());
    start = *lo;
    if (lo_hi.size() == 2) {
      auto hi = ParseValue(lo_hi[1], b);
      if (!hi) return Fail(hi.error());
      end = *hi;
    } else {
      end = start;
    }
  }
  int step = 1;
  if (step_parts.size() == 2) {
    // These bounds carry no names, so a step such as "mon" fails; their zero limits have no effect
    // on ParseValue.
    auto s = ParseValue(step_parts[1], Bounds{0, 0, nullptr});
    if (!s) return Fail(s.error());
    step = *s;
    if (step <= 0) return Fail(Errorf(fmt::format("step of range should be a positive number: {}", expr)));
    // "N/step" means N through the maximum.
    if (range != "*" && range != "?" && range.find('-') == std::string::npos) end = b.max;
    if (step > 1) extra = 0;
  }
  // The limits must hold before the loop below: they keep the shift within the 64 bits and away
  // from kStar.
  if (start < b.min) return Fail(Errorf(fmt::format("beginning of range ({}) below minimum ({}): {}", start, b.min, expr)));
  if (end > b.max) return Fail(Errorf(fmt::format("end of range ({}) above maximum ({}): {}", end, b.max, expr)));
  if (start > end) return Fail(Errorf(fmt::format("beginning of range ({}) beyond end of range ({}): {}", start, end, expr)));
  uint64_t bits = 0;
  for (int i = start; i <= end; i += step) bits |= 1ULL << i;
  return bits | extra;
}

// Ors the comma-separated parts together, so overlaps and duplicates do no harm, and one plain "*"
// among the parts marks the whole field. The first bad part fails the field.
Result<uint64_t> ParseField(const std::string& field, const Bounds& b) {
  uint64_t bits = 0;
  for (auto& part : Split(field, ',')) {
    auto r = ParseRange(part, b);
    if (!r) return r;
    bits |= *r;
  }
  return bits;
}

class SpecSchedule : public Schedule {
 public:
  uint64_t second = 0, minute = 0, hour = 0, dom = 0, month = 0, dow = 0;

  // With a star in either day field both must match, which leaves the decision to the other field.
  // With both restricted, one match is enough: "0 0 0 13 * 5" runs on the 13th and also on
  // Fridays.
  bool DayMatches(const std::tm& t) const {
    bool dom_match = (1ULL << t.tm_mday) & dom;
    bool dow_match = (1ULL << t.tm_wday) & dow;
    if ((dom & kStar) || (dow & kStar)) return dom_match && dow_match;
    return dom_match || dow_match;
  }

  // Walks forward from the coarsest field to the finest. Moving a field on resets the finer ones
  // to their start, so no earlier match is jumped over; when a step spills into the next larger
  // unit, the search restarts at wrap because the fields already accepted may no longer match.
  TimePoint Next(TimePoint after) const override {
    auto secs = std::chrono::system_clock::to_time_t(after) + 1;  // whole seconds, strictly after
    std::tm t{};
    localtime_r(&secs, &t);
    t.tm_isdst = -1;
    // A date that does not exist, such as 30 February, would keep the search going forever; past
    // this year the answer is TimePoint::max().
    int year_limit = t.tm_year + 5;
    // Lets mktime carry an overflowing field, turning 32 January into 1 February, and refreshes
    // tm_wday for DayMatches. Resetting tm_isdst makes the next call decide about daylight saving
    // again for the new date.
    auto norm = [&] {
      std::time_t x = std::mktime(&t);
      localtime_r(&x, &t);
      t.tm_isdst = -1;
    };
  wrap:
    if (t.tm_year > year_limit) return TimePoint::max();
    while (!((1ULL << (t.tm_mon + 1)) & month)) {
      t.tm_mon += 1;
      t.tm_mday = 1;
      t.tm_hour = t.tm_min = t.tm_sec = 0;
      norm();
      if (t.tm_mon == 0) goto wrap;
      if (t.tm_year > year_limit) return TimePoint::max();
    }
    while (!DayMatches(t)) {
      int m = t.tm_mon;
      t.tm_mday += 1;
      t.tm_hour = t.tm_min = t.tm_sec = 0;
      norm();
      if (t.tm_mon != m) goto wrap;
    }
    while (!((1ULL << t.tm_hour) & hour)) {
      int d = t.tm_mday;
      t.tm_hour += 1;
      t.tm_min = t.tm_sec = 0;
      norm();
      if (t.tm_mday != d) goto wrap;
    }
    while (!((1ULL << t.tm_min) & minute)) {
      int h = t.tm_hour;
      t.tm_min += 1;
      t.tm_sec = 0;
      norm();
      if (t.tm_hour != h) goto wrap;
    }
    while (!((1ULL << t.tm_sec) & second)) {
      int mi = t.tm_min;
      t.tm_sec += 1;
      norm();
      if (t.tm_min != mi) goto wrap;
    }
    return std::chrono::system_clock::from_time_t(std::mktime(&t));
  }
};

class EverySchedule : public Schedule {
 public:
  explicit EverySchedule(std::chrono::seconds d) : d_(d) {}
  // Counts from the moment passed in, not from the previous planned run, so a late loop shifts the
  // later runs. With 5 seconds, 10.7 gives 15.
  TimePoint Next(TimePoint after) const override {
    // Runs fall on whole seconds, like every other schedule.
    auto whole = std::chrono::time_point_cast<std::chrono::seconds>(after);
    return whole + d_;
  }

 private:
  std::chrono::seconds d_;
};

// Durations in the style "1h30m", "60s", "500ms", "1.5h".
Result<std::chrono::nanoseconds> ParseDuration(const std::string& s) {
  // Sums number and unit pairs as nanoseconds: "1h30m" is 3600e9 + 30 * 60e9 = 5400e9. A number
  // without a unit is an error, except for a bare "0" with or without a sign.
  if (s.empty()) return Fail(Errorf("time: invalid duration \"\""));
  size_t i = 0;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    ++i;
  }
  if (s.substr(i) == "0") return std::chrono::nanoseconds(0);
  double total = 0;
  bool any = false;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    if (start == i) return Fail(Errorf(fmt::format("time: invalid duration \"{}\"", s)));
    double v = std::stod(s.substr(start, i - start));
    size_t ustart = i;
    while (i < s.size() && !std::isdigit(static_cast<unsigned char>(s[i])) && s[i] != '.') ++i;
    std::string unit = s.substr(ustart, i - ustart);
    double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "µs") mult = 1e3;
    else if (unit == "ms") mult = 1e6;
    else if (unit == "s") mult = 1e9;
    else if (unit == "m") mult = 60e9;
    else if (unit == "h") mult = 3600e9;
    else return Fail(Errorf(fmt::format("time: unknown unit \"{}\" in duration \"{}\"", unit, s)));
    total += v * mult;
    any = true;
  }
  if (!any) return Fail(Errorf(fmt::format("time: invalid duration \"{}\"", s)));
  return std::chrono::nanoseconds(static_cast<int64_t>(neg ? -total : total));
}

}  // namespace

Result<std::unique_ptr<Schedule>> Parse(const std::string& schedule_in) {
  std::string schedule = schedule_in;
  while (!schedule.empty() && std::isspace(static_cast<unsigned char>(schedule.front()))) schedule.erase(0, 1);
  while (!schedule.empty() && std::isspace(static_cast<unsigned char>(schedule.back()))) schedule.pop_back();
  if (schedule.empty()) return Fail(Errorf("empty schedule string"));
  if (schedule[0] == '@') {
    static const std::map<std::string, std::string> named = {
        {"@yearly", "0 0 0 1 1 *"}, {"@annually", "0 0 0 1 1 *"}, {"@monthly", "0 0 0 1 * *"},
        {"@weekly", "0 0 0 * * 0"}, {"@daily", "0 0 0 * * *"},    {"@midnight", "0 0 0 * * *"},
        {"@hourly", "0 0 * * * *"}};
    // The expansions do not begin with "@", so this recursion goes one level deep.
    if (auto it = named.find(schedule); it != named.end()) return Parse(it->second);
    const std::string every = "@every ";
    if (schedule.rfind(every, 0) == 0) {
      auto d = ParseDuration(schedule.substr(every.size()));
      if (!d) return Fail(Errorf(fmt::format("failed to parse duration {}: {}", schedule, d.error().Text())));
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(*d);
      // The cast turns 500ms into 0, and a negative duration stays negative. Either would give a
      // next time that is not in the future, and Loop would find the entry due again at once.
      if (secs < std::chrono::seconds(1)) secs = std::chrono::seconds(1);  // under a second runs every second
      return std::unique_ptr<Schedule>(std::make_unique<EverySchedule>(secs));
    }
    return Fail(Errorf(fmt::format("unrecognized descriptor: {}", schedule)));
  }
  std::istringstream in(schedule);
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  // Seconds come first, so a five-field crontab line is refused. Any run of blanks separates
  // fields.
  if (fields.size() != 6)
    return Fail(Errorf(fmt::format("expected exactly 6 fields, found {}: {}", fields.size(), schedule)));
  auto s = std::make_unique<SpecSchedule>();
  // Both arrays follow the order of the fields in the text and must stay in step with each other.
  const Bounds* bounds[] = {&kSeconds, &kMinutes, &kHours, &kDom, &kMonth, &kDow};
  uint64_t* dst[] = {&s->second, &s->minute, &s->hour, &s->dom, &s->month, &s->dow};
  for (int i = 0; i < 6; ++i) {
    auto bits = ParseField(fields[i], *bounds[i]);
    if (!bits) return Fail(bits.error());
    *dst[i] = *bits;
  }
  return std::unique_ptr<Schedule>(std::move(s));
}

// Loop changes next under mu_. The job is shared so that a run already collected or queued keeps
// it alive after Remove drops the entry.
struct Scheduler::Entry {
  EntryId id;
  std::unique_ptr<Schedule> schedule;
  TimePoint next;
  // The gate: one token per entry, shared with the runs still going after a removal.
  std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Job> job;
};

Scheduler::Scheduler(std::shared_ptr<Clock> clock, std::shared_ptr<task::Pool> pool)
    : clock_(RequireClock(std::move(clock), "cron::Scheduler")), pool_(std::move(pool)) {
  if (!pool_) pool_ = std::make_shared<task::Pool>(task::PoolOptions{.workers = 4, .queue = 1000});
  // Started last, since Loop uses the clock and the pool at once.
  loop_ = std::thread([this] { Loop(); });
}

Scheduler::~Scheduler() {
  Stop();
  if (loop_.joinable()) loop_.join();
}

Result<EntryId> Scheduler::Add(const std::string& schedule, Job job) {
  auto sched = Parse(schedule);
  if (!sched) return Fail(sched.error());
  return Add(std::move(*sched), std::move(job));
}

// The first run is computed from the clock's present time. An entry whose schedule has nothing
// left is still stored and counted by Size until it is removed.
Result<EntryId> Scheduler::Add(std::unique_ptr<Schedule> schedule, Job job) {
  if (!schedule) return Fail(Errorf("empty schedule"));
  auto e = std::make_shared<Entry>();
  e->schedule = std::move(schedule);
  e->job = std::make_shared<Job>(std::move(job));
  {
    std::lock_guard lk(mu_);
    e->id = next_id_++;
    e->next = e->schedule->Next(clock_->Now());
    entries_.push_back(e);
  }
  // The new entry may be due before the moment Loop is sleeping towards, so it has to recompute.
  cv_.notify_all();
  return e->id;
}

// Does not wait for or cancel a run that Loop has already collected. An unknown id changes
// nothing.
void Scheduler::Remove(EntryId id) {
  {
    std::lock_guard lk(mu_);
    std::erase_if(entries_, [&](const auto& e) { return e->id == id; });
  }
  cv_.notify_all();
}

// Returns without waiting for the loop or for running jobs. stopped_ ends the loop under mu_,
// while the shared atomic is for queued tasks, which read it without the lock.
void Scheduler::Stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    stopped_flag_->store(true);
  }
  cv_.notify_all();
}

size_t Scheduler::Size() {
  std::lock_guard lk(mu_);
  return entries_.size();
}

void Scheduler::Loop() {
  // Copies of what a run needs, because entries_ may change once the lock is released.
  struct Due {
    EntryId id;
    std::shared_ptr<std::atomic<bool>> busy;
    std::shared_ptr<Job> job;
  };
  std::unique_lock lk(mu_);
  while (!stopped_) {
    TimePoint next = TimePoint::max();
    for (auto& e : entries_) next = std::min(next, e->next);
    // Nothing is planned: wait in long stretches. Each wait is followed by a fresh look at
    // stopped_ and the entries, so waking early is harmless.
    if (next == TimePoint::max()) {
      clock_->WaitUntil(lk, cv_, clock_->Now() + std::chrono::hours(1));
      continue;
    }
    auto now = clock_->Now();
    if (now < next) {
      clock_->WaitUntil(lk, cv_, next);
      continue;
    }
    std::vector<Due> due;
    for (auto& e : entries_) {
      if (e->next > now) continue;
      // Advancing from now folds missed times into one run: an every-second entry seen ten seconds
      // late runs once. It must come before the busy check, or a skipped entry would stay due and
      // keep the loop spinning.
      e->next = e->schedule->Next(now);
      bool expected = false;
      if (!e->busy->compare_exchange_strong(expected, true)) continue;  // previous run still going: skip this time
      due.push_back(Due{e->id, e->busy, e->job});
    }
    // A full pool makes the scheduler wait here, not under its lock: adding and removing entries stay possible.
    lk.unlock();
    for (auto& d : due) {
      // The task captures shared pointers and no reference to the scheduler itself, so the job,
      // gate and stop flag outlive it if needed.
      auto st = pool_->Submit(Ctx().WithModule("cron"), [d, stopped = stopped_flag_](const Ctx&) {
        if (!stopped->load()) {
          try {
            (*d.job)();
          } catch (const std::exception& ex) {
            log::Error("定时任务[{}]执行异常: {}", d.id, ex.what());
          } catch (...) {
            log::Error("定时任务[{}]执行异常", d.id);
          }
        }
        // Reached after a normal run, a caught exception or a skipped job alike. A gate left set
        // would block the entry's later runs.
        d.busy->store(false);
      });
      if (!st) d.busy->store(false);  // the pool is shutting down: the run does not happen
    }
    lk.lock();
  }
}

// ---- calendar schedules ----

namespace {

struct Hms {
  int h = 0, m = 0, s = 0;
};

// Accepts exactly two digits per part, found at offsets 0, 3 and 6: "09:05:00" gives 9, 5, 0,
// while "9:05:00" fails on length.
Result<Hms> ParseHms(std::string_view t) {
  auto bad = [&] { return Fail(Errorf(fmt::format("time format not supported, want hh:mm:ss: {}", t))); };
  if (t.size() != 8 || t[2] != ':' || t[5] != ':') return bad();
  int v[3];
  for (int i = 0; i < 3; ++i) {
    char a = t[i * 3], b = t[i * 3 + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return bad();
    v[i] = (a - '0') * 10 + (b - '0');
  }
  if (v[0] > 23 || v[1] > 59 || v[2] > 59) return bad();
  return Hms{v[0], v[1], v[2]};
}

// A local calendar date as a count of days, and back.
int64_t DayNumber(int y, int m, int d) {
  using namespace std::chrono;
  return sys_days{year{y} / month{static_cast<unsigned>(m)} / day{static_cast<unsigned>(d)}}.time_since_epoch().count();
}
std::tm DateOf(int64_t day_number) {
  using namespace std::chrono;
  year_month_day ymd{sys_days{days{day_number}}};
  std::tm t{};
  t.tm_year = static_cast<int>(ymd.year()) - 1900;
  t.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  t.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  return t;
}

// The local moment of a date (tm_year, tm_mon, tm_mday set; a day beyond the month carries over) at a time of day.
TimePoint At(std::tm t, const Hms& hms) {
  t.tm_hour = hms.h;
  t.tm_min = hms.m;
  t.tm_sec = hms.s;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

std::tm LocalDate(TimePoint tp) {
  std::time_t secs = std::chrono::system_clock::to_time_t(tp);
  std::tm t{};
  localtime_r(&secs, &t);
  return t;
}

// Computes run k directly from the first one, so the period does not drift however late Next is
// asked.
class CalendarSchedule : public Schedule {
 public:
  enum class Unit : uint8_t { kDay, kWeek, kMonth };
  // `first`: the date of the first run as a day number (days and weeks) or the month index year*12+month-1 with
  // `day` (months).
  CalendarSchedule(Unit unit, int n, Hms hms, int64_t first, int day)
      : unit_(unit), n_(n), hms_(hms), first_(first), day_(day) {}

  [[nodiscard]] TimePoint Next(TimePoint after) const override {
    // Start from an estimate a period short of the answer, then step: a handful of steps at most.
    int64_t k = 0;
    std::tm now = LocalDate(after);
    if (unit_ == Unit::kMonth) {
      int64_t months = (now.tm_year + 1900) * 12LL + now.tm_mon - first_;
      // Going one period back matters for carried days: with day 31 every month, the February run
      // falls in early March, and on 1 March it is still ahead.
      k = std::max<int64_t>(0, months / n_ - 1);
    } else {
      int64_t days = DayNumber(now.tm_year + 1900, now.tm_mon + 1, now.tm_mday) - first_;
      // With first day 100, a period of 3 and today 110, k starts at 10 / 3 - 1 = 2. That is day
      // 106; the loop steps past 109 to 112.
      k = std::max<int64_t>(0, days / Step() - 1);
    }
    for (;; ++k) {
      TimePoint t = Occurrence(k);
      if (t > after) return t;
    }
  }

 private:
  [[nodiscard]] int64_t Step() const { return unit_ == Unit::kWeek ? 7LL * n_ : n_; }
  [[nodiscard]] TimePoint Occurrence(int64_t k) const {
    if (unit_ == Unit::kMonth) {
      // November 2024 is 2024 * 12 + 10 = 24298. Three months on, 24301 splits into year 2025 and
      // month index 1, February.
      int64_t idx = first_ + k * n_;
      std::tm t{};
      t.tm_year = static_cast<int>(idx / 12) - 1900;
      t.tm_mon = static_cast<int>(idx % 12);
      t.tm_mday = day_;
      return At(t, hms_);
    }
    return At(DateOf(first_ + k * Step()), hms_);
  }

  Unit unit_;
  int n_;
  Hms hms_;
  int64_t first_;
  int day_;
};

// Next divides by the period and relies on runs moving forward, so zero and negative values must
// be stopped before a CalendarSchedule is built.
Status CheckPeriod(int n) {
  if (n < 1) return Fail(Errorf(fmt::format("period must be at least 1: {}", n)));
  return Ok();
}

}  // namespace

// After its moment the schedule reports TimePoint::max(), so a time already past when the entry is
// added does not run.
std::unique_ptr<Schedule> Once(TimePoint at) {
  class OnceAt final : public Schedule {
   public:
    explicit OnceAt(TimePoint at) : at_(at) {}
    [[nodiscard]] TimePoint Next(TimePoint after) const override { return after < at_ ? at_ : TimePoint::max(); }

   private:
    TimePoint at_;
  };
  return std::make_unique<OnceAt>(at);
}

Result<std::unique_ptr<Schedule>> EveryDays(int n, std::string_view hms, TimePoint from) {
  if (auto st = CheckPeriod(n); !st) return Fail(st.error());
  auto t = ParseHms(hms);
  if (!t) return Fail(t.error());
  std::tm d = LocalDate(from);
  int64_t today = DayNumber(d.tm_year + 1900, d.tm_mon + 1, d.tm_mday);
  // Today counts only if its time is still strictly ahead of from; the period is then measured
  // from this first run.
  int64_t first = At(DateOf(today), *t) > from ? today : today + 1;
  return std::unique_ptr<Schedule>(std::make_unique<CalendarSchedule>(CalendarSchedule::Unit::kDay, n, *t, first, 0));
}

Result<std::unique_ptr<Schedule>> EveryWeeks(int n, int weekday, std::string_view hms, TimePoint from) {
  if (auto st = CheckPeriod(n); !st) return Fail(st.error());
  if (weekday < 0 || weekday > 6) return Fail(Errorf(fmt::format("weekday out of range: {}", weekday)));
  auto t = ParseHms(hms);
  if (!t) return Fail(t.error());
  std::tm d = LocalDate(from);
  // Days until the wanted weekday, with 0 as Sunday: from Wednesday (3) to Monday (1) is (1 - 3 +
  // 7) % 7 = 5. The same weekday gives 0, and the next line moves it a week on if the time has
  // passed.
  int64_t day = DayNumber(d.tm_year + 1900, d.tm_mon + 1, d.tm_mday) + (weekday - d.tm_wday + 7) % 7;
  if (At(DateOf(day), *t) <= from) day += 7;
  return std::unique_ptr<Schedule>(std::make_unique<CalendarSchedule>(CalendarSchedule::Unit::kWeek, n, *t, day, 0));
}

Result<std::unique_ptr<Schedule>> EveryMonths(int n, int day, std::string_view hms, TimePoint from) {
  if (auto st = CheckPeriod(n); !st) return Fail(st.error());
  if (day < 1 || day > 31) return Fail(Errorf(fmt::format("day of month out of range: {}", day)));
  auto t = ParseHms(hms);
  if (!t) return Fail(t.error());
  std::tm d = LocalDate(from);
  int64_t idx = (d.tm_year + 1900) * 12LL + d.tm_mon;
  std::tm probe{};
  probe.tm_year = d.tm_year;
  probe.tm_mon = d.tm_mon;
  probe.tm_mday = day;
  // The probe carries over just as the runs do: on 10 April with day 31 it lands on 1 May, so
  // April remains the first month.
  if (At(probe, *t) <= from) ++idx;
  return std::unique_ptr<Schedule>(std::make_unique<CalendarSchedule>(CalendarSchedule::Unit::kMonth, n, *t, idx, day));
}

CronHandle InitCron(std::shared_ptr<Clock> clock, std::shared_ptr<task::Pool> pool) {
  auto s = std::make_shared<Scheduler>(std::move(clock), std::move(pool));
  // The closure holds its own reference, so the scheduler stays alive as long as the closure does.
  return CronHandle{s, [s] { s->Stop(); }};
}

}  // namespace core::cron
