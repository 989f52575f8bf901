// The sweep driver: runs, checks and the report of what failed.
#include "sweep.h"

#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <set>

#include "alloc_hook.h"
#include "qh_err.h"
#include "qh_undo.h"

// ---- the library's internal operations: the one place that names them ----
#include "attlist.h"   // tt_add_attr_value
#include "defs_text.h" // tt_parse_attr_proto
#include "init.h"      // state_reset, init_old_defs
#include "registry.h"  // reg_proto_at, reg_slot_count

namespace sweep {

void reset_library() { state_reset(); }
int32_t old_def_count() {
  int32_t n = 0;
  (void)init_old_defs(&n);
  return n;
}
void define_line(const char *line) {
  std::string copy = line;
  tt_parse_attr_proto(copy.data());
}
bool add_record(qb_attr **cell, const char *type) {
  qb_proto *p = reg_proto_at(t_tratt_name_to_id(type));
  return p != nullptr && tt_add_attr_value(cell, p, nullptr, nullptr, 0) == 0;
}
int32_t proto_slots() { return reg_slot_count(); }
int64_t proto_users(int32_t id) {
  const qb_proto *p = reg_proto_at(id);
  return p != nullptr ? int64_t(p->n_users) : -1;
}
int32_t next_automatic_id() {
  int32_t id = -1;
  const int32_t slots = reg_slot_count();
  if (highest_empty_slot() == 0) return 0; // the table would grow
  return tt_find_unused_attr_proto(&id) != nullptr && reg_slot_count() == slots ? id : 0;
}
int32_t highest_empty_slot() {
  for (int32_t id = reg_slot_count() - 1; id >= 1; --id)
    if (reg_slot_at(id) == nullptr) return id;
  return 0;
}
void drop_type(const char *name) {
  qb_proto *p = tt_find_attr_proto(name);
  if (p == nullptr) return;
  const int32_t id = p->id;
  tt_free_attr_proto(p, 1);
  reg_free_block(p);
  reg_release_slot(id);
}
int32_t first_written_mark() {
  for (int32_t id = 1; id < reg_slot_count(); ++id)
    if (const qb_proto *p = reg_proto_at(id); p != nullptr && (p->flags & QB_F_WRITTEN) != 0)
      return id;
  return 0;
}

namespace {

// Every attempt is bounded: a call whose allocations never run out is a finding too.
constexpr int64_t kMaxRuns = 100000;
// Capacity reserved for the texts of a run before its live-block baseline is taken, so
// that filling them never changes the number of live blocks.
constexpr size_t kTextRoom = 1 << 16;

// The run in progress, for the crash message.
const char *g_scenario = "";
int64_t g_n = 0;

void put(const char *s) {
  ssize_t r = write(2, s, strlen(s));
  (void)r;
}

void on_crash(int sig) {
  char num[24];
  int64_t v = g_n;
  int i = sizeof num - 1;
  num[i] = '\0';
  do {
    num[--i] = char('0' + v % 10);
    v /= 10;
  } while (v > 0 && i > 0);
  put("\n[alloc sweep] CRASH (signal ");
  put(sig == SIGSEGV ? "SEGV" : sig == SIGABRT ? "ABRT" : sig == SIGBUS ? "BUS" : "FPE");
  put(") in ");
  put(g_scenario);
  put(" with allocation ");
  put(num + i);
  put(" failed\n");
  signal(sig, SIG_DFL);
  raise(sig);
}

void install_crash_handler() {
  static bool done = false;
  if (done) return;
  done = true;
  for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE})
    signal(sig, on_crash);
}

std::string describe_site(const void *site) {
  if (site == nullptr) return "";
  Dl_info info{};
  if (dladdr(site, &info) == 0 || info.dli_fname == nullptr) {
    char b[32];
    snprintf(b, sizeof b, "%p", site);
    return b;
  }
  const char *base = strrchr(info.dli_fname, '/');
  base = base != nullptr ? base + 1 : info.dli_fname;
  // The call instruction ends where the return address points: one byte back is inside it.
  auto off = static_cast<unsigned long>(static_cast<const char *>(site) -
                                        static_cast<const char *>(info.dli_fbase) - 1);
  char b[64];
  snprintf(b, sizeof b, "+0x%lx", off);
  std::string out = std::string(base) + b;
  // Symbol names help outside the executable only: inside it dladdr knows exported names.
  Dl_info self{};
  bool in_self = dladdr(reinterpret_cast<const void *>(&describe_site), &self) != 0 &&
                 self.dli_fbase == info.dli_fbase;
  if (!in_self && info.dli_sname != nullptr) out += std::string(" (") + info.dli_sname + ")";
  return out;
}

std::vector<std::string> lines_of(const std::string &s) {
  std::vector<std::string> v;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find('\n', start);
    if (end == std::string::npos) end = s.size();
    v.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return v;
}

// The text without its "report " lines.
std::string without_reports(const std::string &s) {
  std::string out;
  for (const std::string &line : lines_of(s))
    if (line.rfind("report ", 0) != 0) out += line + "\n";
  return out;
}

// Line diff (longest common subsequence): "- " expected only, "+ " found only.
std::string diff(const std::string &expected, const std::string &found) {
  std::vector<std::string> a = lines_of(expected), b = lines_of(found);
  std::vector<std::vector<int>> l(a.size() + 1, std::vector<int>(b.size() + 1, 0));
  for (size_t i = a.size(); i-- > 0;)
    for (size_t j = b.size(); j-- > 0;)
      l[i][j] = a[i] == b[j] ? l[i + 1][j + 1] + 1 : std::max(l[i + 1][j], l[i][j + 1]);
  std::string out;
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && j < b.size() && a[i] == b[j]) {
      ++i, ++j;
    } else if (j < b.size() && (i == a.size() || l[i][j + 1] >= l[i + 1][j])) {
      out += "      + " + b[j++] + "\n";
    } else {
      out += "      - " + a[i++] + "\n";
    }
  }
  return out;
}

// What one run saw. The texts are filled within their reserved room (or moved to a larger
// block, one for one), so they do not disturb the count of live blocks.
struct run_view {
  bool ok = false;
  bool threw = false;
  sweep_window win{};
  int32_t reports = 0;
  int32_t dropped = 0; // reports the error stack could not record
  int64_t leaked = 0;
  const void *leak_sites[4] = {}; // where blocks left after cleanup were allocated
  int64_t n_left = 0;
  std::string before, after, result, history_before, history_after, problems;
  run_view() {
    for (std::string *s : {&before, &after, &result, &history_before, &history_after, &problems})
      s->reserve(kTextRoom);
  }
};

// One run with allocation n failed (n <= 0: none).
void run_once(const sweep_case &c, int64_t n, run_view &v) {
  g_n = n;
  qh_undo_clear();
  t_set_attributes_undo(0);
  qh_err_clear();
  int64_t base = sweep_live_blocks();
  sweep_track_begin();
  {
    world w;
    if (c.setup) c.setup(w);
    v.before.clear();
    print_object(&w.obj, v.before);
    if (w.src != nullptr) print_object(&w.src, v.before);
    v.history_before.clear();
    print_history(v.history_before);
    qh_err_clear();
    t_set_attributes_undo(c.undo ? 1 : 0);
    v.threw = false;
    sweep_arm(n);
    try {
      v.ok = c.call(w);
    } catch (...) {
      v.threw = true;
      v.ok = false;
    }
    v.win = sweep_disarm();
    t_set_attributes_undo(0);
    v.reports = qh_err_count();
    v.dropped = qh_err_dropped();
    v.after.clear();
    print_object(&w.obj, v.after);
    if (w.src != nullptr) print_object(&w.src, v.after);
    v.history_after.clear();
    print_history(v.history_after);
    v.result.clear();
    if (v.ok && c.result) c.result(w, v.result);
    v.problems.clear();
    if (c.check) c.check(w, v.ok, false, v.problems);
    qh_undo_clear();
    t_clr_rem_attrs(&w.obj);
    t_clr_rem_attrs(&w.src);
    if (c.check) c.check(w, v.ok, true, v.problems);
    if (c.release) c.release(w, v.ok);
    qh_err_clear();
  }
  v.leaked = sweep_live_blocks() - base;
  v.n_left = sweep_track_end();
  for (int64_t i = 0; i < v.n_left && i < 4; ++i)
    v.leak_sites[i] = sweep_track_site(i);
}

} // namespace

void print_object(qb_attr **cell, std::string &out) {
  qb_text_node *head = nullptr;
  int32_t rc = t_get_attlist(cell, &head);
  if (*cell == nullptr) out += "(no attributes)\n";
  for (const qb_text_node *t = head; t != nullptr; t = t->next) {
    out += t->name != nullptr ? t->name : "(no name)";
    out += " = ";
    std::string text = t->text != nullptr ? t->text : "(no text)";
    for (char &ch : text)
      if (ch == '\n') ch = '|';
    out += text + "\n";
  }
  if (rc != 0) out += "(t_get_attlist failed)\n";
  t_free_attlist(head);
}

void print_history(std::string &out) {
  out += "undo history, " + std::to_string(qh_undo_steps()) + " steps:";
  for (int32_t i = 0; i < qh_undo_count(); ++i)
    out += " " + std::to_string(qh_undo_frame_code(i)) + "(" +
           std::to_string(qh_undo_item_count(i)) + " items)";
  out += "; redo, " + std::to_string(qh_undo_redo_steps()) + " steps:";
  for (int32_t i = 0; i < qh_undo_redo_count(); ++i)
    out += " " + std::to_string(qh_undo_redo_frame_code(i)) + "(" +
           std::to_string(qh_undo_redo_item_count(i)) + " items)";
  out += "\n";
}

void sweep_case_runs(const sweep_case &c, std::vector<finding> &out, sweep_stats &stats) {
  install_crash_handler();
  g_scenario = c.name.c_str();
  run_view ref, v;
  std::set<std::string> detailed; // symptoms already shown with their detail
  auto add = [&](int64_t n, const std::string &symptom, const std::string &detail) {
    finding f{c.name, n, symptom, detailed.insert(symptom).second ? detail : "",
              n > 0 ? describe_site(v.win.site) : ""};
    out.push_back(std::move(f));
  };
  // The reference: once to warm up what is set up on first use, once to compare against.
  run_once(c, 0, ref);
  run_once(c, 0, ref);
  stats.runs += 2;
  stats.allocations += ref.win.calls;
  if (!ref.ok || ref.threw || ref.leaked != 0 || !ref.problems.empty()) {
    add(0, "fails, leaks or fails a check without any failed allocation",
        "    ok=" + std::to_string(ref.ok) + " leaked=" + std::to_string(ref.leaked) + "\n" +
            ref.problems);
    return;
  }
  for (int64_t n = 1; n <= kMaxRuns; ++n) {
    run_once(c, n, v);
    ++stats.runs;
    bool injected = v.win.fired != 0;
    int64_t at = injected ? n : 0;
    if (v.threw) add(at, "an exception escaped the C interface", "");
    if (v.leaked != 0) {
      std::string sites;
      for (int64_t i = 0; i < v.n_left && i < 4; ++i)
        sites += "      left block allocated at " + describe_site(v.leak_sites[i]) + "\n";
      add(at, "live blocks after cleanup differ from before by " + std::to_string(v.leaked), sites);
    }
    for (const std::string &p : lines_of(v.problems))
      add(at, p, "");
    if (v.ok) {
      if (v.after != ref.after)
        add(at, "success reported, but the object differs from the run without failure",
            diff(ref.after, v.after));
      const std::string expected = v.dropped > 0 ? without_reports(ref.result) : ref.result;
      const std::string found = v.dropped > 0 ? without_reports(v.result) : v.result;
      if (found != expected)
        add(at, "success reported, but the values differ from the run without failure",
            diff(expected, found));
      // An undo record that could not be kept may be given up with a report; lost
      // silently, the next undo would reverse an older operation in its place.
      if (v.history_after != ref.history_after && v.reports == 0)
        add(at,
            "success reported, but the undo history differs from the run without failure, "
            "with no report",
            diff(ref.history_after, v.history_after));
    } else if (!v.threw) {
      if (!injected) add(0, "failure reported without any failed allocation", "");
      if (v.reports == 0) add(at, "failure reported without a report on the error stack", "");
      if (v.after != v.before && !c.partial)
        add(at, "failure reported, but the object changed", diff(v.before, v.after));
      if (c.history_kept && v.history_after != v.history_before)
        add(at, "failure reported, but the undo history changed",
            diff(v.history_before, v.history_after));
    }
    if (!injected) return;
  }
  add(kMaxRuns, "still failing allocations after the run limit", "");
}

std::string report(const char *group, const std::vector<finding> &found, const sweep_stats &s) {
  printf("[alloc sweep] %s: %lld runs, %lld allocations in the reference calls, %zu failing\n",
         group, static_cast<long long>(s.runs), static_cast<long long>(s.allocations),
         found.size());
  // Distinct symptoms per scenario, with the runs that showed them.
  std::map<std::pair<std::string, std::string>, std::vector<const finding *>> by;
  std::vector<std::pair<std::string, std::string>> order;
  for (const finding &f : found) {
    printf("[alloc sweep] %s, allocation %lld failed: %s%s%s\n", f.scenario.c_str(),
           static_cast<long long>(f.n), f.symptom.c_str(),
           f.site.empty() ? "" : "; failed call at ", f.site.c_str());
    if (!f.detail.empty()) printf("%s", f.detail.c_str());
    auto key = std::make_pair(f.scenario, f.symptom);
    if (by[key].empty()) order.push_back(key);
    by[key].push_back(&f);
  }
  std::string summary;
  for (const auto &key : order) {
    summary += "  " + key.first + ": " + key.second + " (allocation";
    const auto &runs = by[key];
    summary += runs.size() > 1 ? "s" : "";
    for (size_t i = 0; i < runs.size() && i < 12; ++i)
      summary += " " + std::to_string(runs[i]->n);
    if (runs.size() > 12) summary += " ... (" + std::to_string(runs.size()) + " runs)";
    summary += ")\n";
  }
  fflush(stdout);
  return summary;
}

} // namespace sweep
