// quarb.diff_defs: the verdicts of `quarb diff-defs` as data, from the cast's own rules
// (store/defs_diff.h).
//
// A data file's definitions against today's types are told in the session's registry, as
// a load of the file would meet them: a stored type that today's registry lacks is
// registered as a local type, as loading the file registers it. Two definitions files, and
// a data file against a definitions file, need registries of their own: the session's
// state (all the library's process-wide state is one structure) is set aside while they
// are built and put back afterwards, so the session's types, old definitions and local
// types are as they were. Nothing else of the library runs meanwhile: the call holds the
// interpreter's lock and no Python code runs until it is done.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "defs_diff.h"
#include "defs_text.h"
#include "init.h"
#include "qh_err.h"
#include "qpy.h"
#include "registry.h"
#include "state.h"
#include "utf8_file.h"

namespace qpy {

namespace {

// The session's state set aside for the life of the object; a fresh, empty state in its
// place, released when the object goes. The registry's generation keeps rising across
// both changes, so no pointer kept under one state is taken for valid under the other.
class scratch_state {
public:
  scratch_state() {
    state_forget_table(g_qb.read_cache.defs);
    saved_ = g_qb;
    const uint32_t gen = g_qb.reg_gen + 1;
    g_qb = qb_state{};
    g_qb.reg_gen = gen;
  }
  ~scratch_state() {
    state_reset();
    const uint32_t gen = g_qb.reg_gen + 1;
    g_qb = saved_;
    g_qb.reg_gen = gen;
  }
  scratch_state(const scratch_state &) = delete;
  scratch_state &operator=(const scratch_state &) = delete;

private:
  qb_state saved_;
};

// Releases a stored definitions table on every path.
struct table {
  qb_proto *defs = nullptr;
  int32_t n = 0;
  table() = default;
  table(const table &) = delete;
  table &operator=(const table &) = delete;
  ~table() { t_free_attrs_definition(&defs, n); }
};

// A registry of the built-in types and the definitions file at path, in the scratch state;
// the lines refused join *refused. Raises when there is no registry or the file cannot be
// read.
void registry_of(const std::string &path, py::list &refused) {
  state_reset();
  qh_err_clear();
  if (reg_create() != 0) raise_since(0, "the built-in types could not be registered");
  defs_reports st{path.c_str(), {}};
  const int32_t rc = defs_load_file_cb(path.c_str(), collect_piece, &st);
  extend(refused, located(st));
  if (rc != 0) {
    py::dict d;
    d["path"] = py::bytes(path);
    raise("cannot read the definitions file '" + path + "'",
          concat(refused, reports_since(0, path.c_str())), d);
  }
  qh_err_clear();
}

const char *verdict_name(defs_verdict v) {
  switch (v) {
  case defs_verdict::unchanged: return "unchanged";
  case defs_verdict::lossless: return "lossless";
  case defs_verdict::lossy: return "lossy";
  case defs_verdict::dropped: return "dropped";
  case defs_verdict::local: return "local";
  }
  return "?";
}

py::list how_names(uint32_t how) {
  static const std::pair<uint32_t, const char *> kBits[] = {
      {DD_RENAMED, "renamed"},     {DD_BY_NAME, "by_name"}, {DD_KIND, "kind"},   {DD_DIMS, "dims"},
      {DD_WARN, "warn"},           {DD_BOOL, "bool"},       {DD_ROUND, "round"}, {DD_CUT, "cut"},
      {DD_BYTES_CUT, "bytes_cut"}, {DD_ZEROED, "zeroed"},   {DD_TMARK, "tmark"}};
  py::list out;
  for (const auto &[bit, name] : kBits)
    if ((how & bit) != 0) out.append(name);
  return out;
}

// Tells every entry of the stored table that tell() picks, under today's registry: its
// verdict, what its values go through, the report loading gives, the reports of a local
// type's registration, and the other stored types whose values land on the same type of
// today (in a list holding both, the later record takes the earlier one's place).
template <class Pred> py::list tell_all(qb_proto *defs, int32_t n_defs, Pred tell) {
  qb_load_ctx ctx{};
  ctx.defs = defs;
  ctx.n_defs = n_defs;
  qh_err_clear();
  struct told {
    defs_diff r;
    py::list reports;
  };
  std::vector<told> all;
  for (int32_t i = 0; i < n_defs; ++i) {
    if (!tell(defs[i])) continue;
    told k;
    if (defs_diff_one(&defs[i], &ctx, &k.r) != 0) raise_since(0, "out of memory");
    k.reports = reports_since(0);
    qh_err_clear();
    all.push_back(std::move(k));
  }
  std::map<const qb_proto *, std::vector<size_t>> landing;
  for (size_t k = 0; k < all.size(); ++k)
    if (all[k].r.today != nullptr && all[k].r.verdict != defs_verdict::dropped)
      landing[all[k].r.today].push_back(k);
  py::list out;
  for (size_t k = 0; k < all.size(); ++k) {
    const defs_diff &r = all[k].r;
    py::dict t;
    t["name"] = r.stored->name != nullptr ? py::object(name_of(r.stored->name)) : py::none();
    t["verdict"] = verdict_name(r.verdict);
    t["how"] = how_names(r.how);
    t["code"] = r.code != nullptr ? py::object(py::str(r.code)) : py::none();
    t["stored"] = describe(r.stored, true);
    t["today"] = r.today != nullptr ? py::object(describe(r.today, false)) : py::none();
    t["reports"] = all[k].reports;
    py::list meets;
    if (r.today != nullptr && r.verdict != defs_verdict::dropped)
      for (size_t o : landing[r.today])
        if (o != k && all[o].r.stored->name != nullptr)
          meets.append(name_of(all[o].r.stored->name));
    t["meets"] = meets;
    out.append(t);
  }
  return out;
}

// Reads the stored definitions of a data file in the session; *older: the file has no
// definitions section (the session's old definitions stand in).
void stored_table(const std::string &path, table &t, bool *older) {
  py::dict d;
  d["path"] = py::bytes(path);
  errno = 0;
  FILE *f = u8_fopen(path.c_str(), "rb");
  if (f == nullptr) raise("cannot open '" + path + "': " + strerror(errno), py::list(), d);
  struct closer {
    FILE *f;
    ~closer() { fclose(f); } // read only: nothing to lose at the close
  } close_f{f};
  qh_err_clear();
  if (t_load_attrs_definition(f, &t.defs, &t.n) != 0)
    raise_since(0, "cannot read the definitions of '" + path + "'", d);
  // Without a definitions section the stream is put back at the file's first byte.
  *older = ftell(f) == 0;
  qh_err_clear();
}

} // namespace

py::dict diff_files(const std::string &old_path, const std::string &new_path) {
  py::dict out;
  py::list refused, added, not_told;
  py::list types;
  {
    scratch_state scratch;
    std::vector<bool> builtin(1, false);
    state_reset();
    if (reg_create() != 0) raise_since(0, "the built-in types could not be registered");
    for (int32_t id = 1; id < reg_slot_count(); ++id)
      builtin.push_back(reg_proto_at(id) != nullptr);
    qh_err_clear();
    defs_reports st{old_path.c_str(), {}};
    const int32_t rc = defs_load_file_cb(old_path.c_str(), collect_piece, &st);
    extend(refused, located(st));
    if (rc != 0) {
      py::dict d;
      d["path"] = py::bytes(old_path);
      raise("cannot read the definitions file '" + old_path + "'",
            concat(refused, reports_since(0, old_path.c_str())), d);
    }
    table stored;
    if (defs_diff_table(&stored.defs, &stored.n) != 0) raise_since(0, "out of memory");
    auto of_old = [&](const qb_proto &d) {
      return d.id > 0 && (size_t(d.id) >= builtin.size() || !builtin[size_t(d.id)]);
    };
    auto unsaved = [](const qb_proto &d) {
      return (d.flags & (QB_F_PMARK | QB_F_TMARK)) == QB_F_TMARK;
    };
    std::vector<std::string> old_names;
    for (int32_t i = 0; i < stored.n; ++i)
      old_names.emplace_back(stored.defs[i].name != nullptr ? stored.defs[i].name : "");
    registry_of(new_path, refused);
    types = tell_all(stored.defs, stored.n,
                     [&](const qb_proto &d) { return of_old(d) && !unsaved(d); });
    for (int32_t i = 0; i < stored.n; ++i)
      if (of_old(stored.defs[i]) && unsaved(stored.defs[i]))
        not_told.append(name_of(stored.defs[i].name));
    for (int32_t id = 1; id < reg_slot_count(); ++id) {
      const qb_proto *p = reg_proto_at(id);
      if (p == nullptr || p->name == nullptr || (p->flags & QB_F_LOCAL) != 0) continue;
      bool known = false;
      for (const std::string &n : old_names)
        known = known || n == p->name;
      if (!known) added.append(describe(p, false));
    }
  }
  out["types"] = types;
  out["added"] = added;
  out["not_told"] = not_told;
  out["refused"] = refused;
  out["older_layout"] = false;
  return out;
}

py::dict diff_data_file(const std::string &path, const std::string *against) {
  table stored;
  bool older = false;
  stored_table(path, stored, &older);
  py::dict out;
  py::list refused, types;
  if (against == nullptr) {
    types = tell_all(stored.defs, stored.n, [](const qb_proto &) { return true; });
  } else {
    // Today's types from the built-in types and the definitions file alone; the stored
    // table (for an older layout the session's old definitions) stays the session's.
    scratch_state scratch;
    registry_of(*against, refused);
    types = tell_all(stored.defs, stored.n, [](const qb_proto &) { return true; });
  }
  out["types"] = types;
  out["added"] = py::list();
  out["not_told"] = py::list();
  out["refused"] = refused;
  out["older_layout"] = older;
  return out;
}

} // namespace qpy
