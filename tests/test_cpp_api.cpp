// The C++ interface (quarb.hpp) against the C calls: layouts of type handles beside the
// registry's, values of every kind and layout set through one and read through the other,
// the refusals and failures with the reports they carry, moves, and save and load of
// several objects to a stream and to a path.
#include "quarb.hpp"

#include <float.h>
#include <stdint.h>
#include <string.h>

#include <array>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "attr_fixture.h"
#include "failing_new.h"
#include "store_fixture.h"

namespace {

using quarb::dim;
using quarb::errc;
using quarb::keys;
using quarb::object;
using quarb::type;
using quarb::values;

class CppApiTest : public AttrTest {
protected:
  // On failure find and define record it and return an empty handle instead of dereferencing a
  // failed result, so the caller goes on and can test valid().
  static type find(const char *name) {
    quarb::result<type> r = type::find(name);
    EXPECT_TRUE(r.ok()) << name << ": " << r.status().describe();
    return r.ok() ? *r : type();
  }
  static type define(const char *name, const type &base, dim d) {
    quarb::result<type> r = type::define(name, base, d);
    EXPECT_TRUE(r.ok()) << name << ": " << r.status().describe();
    return r.ok() ? *r : type();
  }
  static std::vector<std::string> codes(const quarb::status &s) {
    std::vector<std::string> v;
    for (const quarb::report &r : s.reports())
      v.push_back(r.code);
    return v;
  }
  // Every attribute of a list as "name=text" lines, through the C text list.
  static std::string list_text(qb_attr *head) {
    // Serves as a fingerprint of an object: tests compare it before and after a call to show that
    // nothing changed. The node list belongs to the caller and is released once copied.
    qb_text_node *n = nullptr;
    EXPECT_EQ(t_get_attlist(&head, &n), 0);
    std::string s;
    for (qb_text_node *p = n; p != nullptr; p = p->next)
      s += std::string(p->name) + "=" + p->text + "\n";
    t_free_attlist(n);
    return s;
  }
};

// ---- layouts ----

// Every handle's layout is the registry's: dimensions, count slots, flags, the key
// arguments the C calls read and the element count.
TEST_F(CppApiTest, HandlesHaveTheRegistrysLayouts) {
  std::vector<type> handles;
  for (const char *name :
       {"char",  "int",   "tBool",   "float",       "double",    "string", "opaque", "tChar",
        "tInt",  "tReal", "tString", "tVec2",       "tVec3",     "tFrame", "tPose",  "tIntPose",
        "tFile", "tName", "tID",     "tStringList", "tNameList", "tIDList"})
    handles.push_back(find(name));
  struct row {
    const char *name, *base;
    dim d;
    bool declarable; // declare() confirms it once defined
  };
  const row rows[] = {
      {"tCount", "int", dim::alias(), true},
      {"tRgb", "int", dim::fixed(3), true},
      {"tNeg", "int", dim::fixed(-3), true}, // |n| is used
      {"tInts", "int", dim::list(), true},
      {"tLL", "tStringList", dim::list(), true},   // dims 0 0 1, 2 slots
      {"tB5", "tStringList", dim::fixed(5), true}, // bounded: -5 0 1
      {"tLB", "tB5", dim::list(), true},           // 0 -5 0 1, 3 slots, 2 keys read
      {"tTags", "tName", dim::list(), true},
      {"tPath", "tVec3", dim::list(), true},
      {"tBox", "tVec3", dim::fixed(2), true},
      {"tMaterial", "tName", dim::alias(), true}, // confirmed by its vesk code
      {"tWords", "tStringList", dim::alias(), true},
      {"tRgbAlias", "tRgb", dim::alias(), false}, // an alias of another array type
      {"tBlob", "opaque", dim::alias(), false},   // each opaque alias adds a slot
      {"tBlobs", "opaque", dim::list(), true},
      {"tFixedBytes", "opaque", dim::fixed(4), true},
      {"tDeep", "tLL", dim::list(), true},
      {"tOne", "float", dim::fixed(1), true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    type b;
    for (const type &h : handles)
      if (h.name() == r.base) b = h;
    ASSERT_TRUE(b.valid());
    type t = define(r.name, b, r.d);
    ASSERT_TRUE(t.valid());
    handles.push_back(t);
    quarb::result<type> again = type::declare(r.name, b, r.d);
    EXPECT_EQ(again.ok(), r.declarable) << again.status().describe();
    if (!r.declarable) {
      EXPECT_EQ(again.reason(), errc::unconfirmed);
      EXPECT_TRUE(again.status().reports().empty()) << "nothing pushed for a refusal";
    }
  }
  EXPECT_EQ(qh_err_count(), 0) << reports_text(take_reports());
  for (const type &t : handles) {
    SCOPED_TRACE(std::string(t.name()));
    const qb_proto *p = reg_proto_at(t.id());
    ASSERT_NE(p, nullptr);
    // The registry's own layout gives the same handle, for the negated id too.
    quarb::result<type> of = type::of(-t.id());
    ASSERT_TRUE(of.ok()) << of.status().describe();
    EXPECT_EQ(of->name(), t.name());
    EXPECT_EQ(of->id(), t.id());
    EXPECT_EQ(of->kind(), t.kind());
    EXPECT_EQ(std::vector<int32_t>(of->dims().begin(), of->dims().end()),
              std::vector<int32_t>(t.dims().begin(), t.dims().end()));
    EXPECT_EQ(of->count_slots(), t.count_slots());
    EXPECT_EQ(of->fixed(), t.fixed());
    EXPECT_EQ(of->list(), t.list());
    EXPECT_EQ(t.id(), t_tratt_name_to_id(std::string(t.name()).c_str()));
    EXPECT_EQ(std::vector<int32_t>(t.dims().begin(), t.dims().end()),
              std::vector<int32_t>(p->dims, p->dims + p->n_dims));
    EXPECT_EQ(t.count_slots(), p->n_counts);
    EXPECT_EQ(uint32_t(t.kind()), proto_kind(p));
    EXPECT_EQ(t.fixed(), (p->flags & QB_F_FIXED) != 0);
    EXPECT_EQ(t.list(), (p->flags & QB_F_LIST) != 0);
    EXPECT_EQ(t.multi(), proto_is_multi(p));
    if (t.multi()) {
      EXPECT_EQ(t.slots(), proto_count_slots(p));
      int32_t read = 0;
      for (int32_t s = proto_count_slots(p) - 1; s >= 1; --s)
        if (s < p->n_dims && p->dims[s] == 0) ++read;
      EXPECT_EQ(t.key_count(), read);
      std::vector<int32_t> v(size_t(proto_count_slots(p)), 0);
      v[0] = 3;
      EXPECT_EQ(t.elements(3), shape_elems(p, v.data()));
    } else {
      EXPECT_EQ(t.elements(), shape_elems(p, nullptr));
      EXPECT_EQ(t.elements() * t.element_size(), p->size);
    }
  }
}

// ---- values: set through one, read through the other ----

// Three elements of each kind, as C++ gives them and as the library holds them.
template <class E> struct kind_case;
// Each specialization gives the base type's name, the element type of the C buffers, and the same
// three values in both forms. The zero in the middle here shows that characters are counted and
// not read up to a terminator.
template <> struct kind_case<char> {
  using c_elem = char;
  static constexpr const char *base = "char";
  static std::vector<char> items() { return {'a', '\0', 'z'}; }
  static std::vector<char> c_items() { return items(); }
};
template <> struct kind_case<int32_t> {
  using c_elem = int32_t;
  static constexpr const char *base = "int";
  // Includes the smallest value, which has no positive counterpart.
  static std::vector<int32_t> items() { return {INT32_MIN, 0, 7}; }
  static std::vector<int32_t> c_items() { return items(); }
};
// The C side keeps a tBool as an int32_t word, so the two element types differ, and so do the two
// lists of values.
template <> struct kind_case<bool> {
  using c_elem = int32_t;
  static constexpr const char *base = "tBool";
  static std::vector<bool> items() { return {true, false, true}; }
  // Set through C as other non-zero words: the get normalises them.
  static std::vector<int32_t> c_items() { return {5, 0, -3}; }
};
template <> struct kind_case<float> {
  using c_elem = float;
  static constexpr const char *base = "float";
  // Negative zero equals zero under ==, so the comparisons below work on bytes to see that the
  // sign survives.
  static std::vector<float> items() { return {1.5f, -0.0f, 3.0e38f}; }
  static std::vector<float> c_items() { return items(); }
};
template <> struct kind_case<double> {
  using c_elem = double;
  static constexpr const char *base = "double";
  // 5e-324 is the smallest positive double, a subnormal, which a detour through float or a short
  // text would lose.
  static std::vector<double> items() { return {-1e300, 0.25, 5e-324}; }
  static std::vector<double> c_items() { return items(); }
};
template <> struct kind_case<std::string_view> {
  using c_elem = const char *;
  static constexpr const char *base = "string";
  // The second item is the null string and the third the empty one. They compare equal as views,
  // so the checks look at data() to tell them apart.
  static std::vector<std::string_view> items() { return {"alpha", std::string_view(), ""}; }
  static std::vector<const char *> c_items() { return {"alpha", nullptr, ""}; }
};
template <> struct kind_case<std::byte> {
  using c_elem = std::byte;
  static constexpr const char *base = "opaque";
  // Zero and 0xFF show that bytes are neither cut at a terminator nor changed by sign.
  static std::vector<std::byte> items() { return {std::byte{0}, std::byte{0xFF}, std::byte{0x7F}}; }
  static std::vector<std::byte> c_items() { return items(); }
};

// Whether element i of a C buffer holds the C++ element e.
template <class E> bool c_equal(const void *buf, size_t i, const E &e) {
  using C = typename kind_case<E>::c_elem;
  // The buffer is read as the C element type, which for bool is a four-byte word and for strings a
  // pointer.
  const C c = static_cast<const C *>(buf)[i];
  if constexpr (std::is_same_v<E, std::string_view>)
    return e.data() == nullptr ? c == nullptr : c != nullptr && e == c;
  else if constexpr (std::is_same_v<E, bool>)
    return c == (e ? 1 : 0);
  else
    return memcmp(&c, &e, sizeof c) == 0;
}
// Checks the accessor and the storage behind it: is_null() for strings, and for bool the word
// itself, which must be exactly 1 or 0.
template <class E> bool cpp_equal(const values<E> &v, size_t i, const E &e) {
  if constexpr (std::is_same_v<E, std::string_view>)
    return v.is_null(i) == (e.data() == nullptr) && v[i] == e;
  else if constexpr (std::is_same_v<E, bool>)
    return v[i] == e && v.words()[i] == (e ? 1 : 0);
  else
    return memcmp(&v.data()[i], &e, sizeof e) == 0;
}
// The C++ element of a C element as the C get delivers it (tBool words normalised).
template <class E> E expected_of(typename kind_case<E>::c_elem c) {
  // A string_view must not be built from a null pointer, so null maps to the view without data.
  if constexpr (std::is_same_v<E, std::string_view>)
    return c != nullptr ? std::string_view(c) : std::string_view();
  else if constexpr (std::is_same_v<E, bool>)
    return c != 0;
  else
    return c;
}
// The strings of a C get belong to the caller one by one and have to go before the array that
// points to them. Null entries are fine, as free accepts them.
template <class E> void free_c_strings(void *buf, size_t n) {
  if constexpr (std::is_same_v<E, std::string_view>)
    for (size_t i = 0; buf != nullptr && i < n; ++i)
      free(static_cast<char **>(buf)[i]);
}

// scalar is a single value, fixed an array of three, list a counted value, and keyed a list of
// lists whose outer count slot is addressed by a key.
enum class layout { scalar, fixed, list, keyed };
const char *layout_name(layout l) {
  return l == layout::scalar  ? "scalar"
         : l == layout::fixed ? "fixed"
         : l == layout::list  ? "list"
                              : "keyed";
}

// Sets a value through one interface and reads it through the other, then the reverse on a new
// object. A failing ASSERT ends this call only; the caller goes on with the next kind.
template <class E> void round_trip(CppApiTest *, layout l) {
  using K = kind_case<E>;
  using C = typename K::c_elem;
  SCOPED_TRACE(std::string(K::base) + " " + layout_name(l));
  const std::vector<E> items = K::items();
  const std::vector<C> c_items = K::c_items();
  quarb::result<type> root = type::find(K::base);
  ASSERT_TRUE(root.ok());
  // Kind and layout make the name unique, for example tK_int_list, so the combinations do not
  // redefine each other's types.
  const std::string name = std::string("tK_") + K::base + "_" + layout_name(l);
  type t;
  if (l == layout::scalar) t = *type::define(name, *root, dim::alias());
  if (l == layout::fixed) t = *type::define(name, *root, dim::fixed(3));
  if (l == layout::list)
    t = std::is_same_v<E, std::byte> ? *root : *type::define(name, *root, dim::list());
  if (l == layout::keyed) {
    // A list of a list type: the inner list becomes the value and its place in the outer one the
    // key. The inner type needs a name of its own.
    quarb::result<type> inner = type::define(name + "_in", *root, dim::list());
    ASSERT_TRUE(inner.ok()) << inner.status().describe();
    t = *type::define(name, *inner, dim::list());
  }
  ASSERT_TRUE(t.valid());
  const int32_t id = t.id();
  // A scalar takes the first item only; the other layouts take all three.
  const size_t n = l == layout::scalar ? 1 : items.size();
  const keys k = l == layout::keyed ? keys{4} : keys{};

  // C++ sets, C reads.
  {
    object o;
    quarb::status s;
    // std::byte has no scalar form, so that branch is compiled out for it and the caller does not
    // ask for it.
    if (l == layout::scalar) {
      if constexpr (std::is_same_v<E, std::string_view>)
        s = o.set(t, items[0]);
      else if constexpr (!std::is_same_v<E, std::byte>)
        s = o.set(t, items[0]);
    } else {
      s = o.set(t, k, items);
    }
    ASSERT_TRUE(s.ok()) << s.describe();
    // cell() yields the address the C calls work on, so both interfaces act on the same attribute
    // list.
    qb_attr **cell = *o.cell();
    void *buf = nullptr;
    int32_t got = -1;
    // Who allocates depends on the layout: for a type without a count the caller supplies room for
    // n elements, otherwise the call returns a buffer it allocated together with the count. Either
    // way the test frees it.
    if (!t.multi()) {
      buf = calloc(n, sizeof(C));
      ASSERT_EQ(t_get_val(cell, id, buf), 1);
      got = int32_t(n);
    } else if (l == layout::keyed) {
      // The key is passed before the outputs.
      ASSERT_EQ(t_get_val(cell, id, 4, &got, &buf), 1);
    } else {
      ASSERT_EQ(t_get_val(cell, id, &got, &buf), 1);
    }
    ASSERT_EQ(got, int32_t(n));
    for (size_t i = 0; i < n; ++i)
      EXPECT_TRUE(c_equal(buf, i, items[i])) << "element " << i;
    free_c_strings<E>(buf, n);
    free(buf);
  }
  // C sets, C++ reads.
  {
    object o;
    qb_attr **cell = *o.cell();
    void *src = const_cast<C *>(c_items.data());
    int32_t rc = 0;
    // A scalar is passed by value, float widened to double and the small integer kinds to int32_t.
    // The other layouts pass a pointer to the items, preceded by the count where the type has one
    // and by the key where it needs one.
    if (l == layout::scalar) {
      if constexpr (std::is_same_v<C, float> || std::is_same_v<C, double>)
        rc = t_set_val(cell, id, double(c_items[0]));
      else if constexpr (std::is_same_v<C, const char *>)
        rc = t_set_val(cell, id, c_items[0]);
      else if constexpr (!std::is_same_v<C, std::byte>)
        rc = t_set_val(cell, id, int32_t(c_items[0]));
    } else if (l == layout::fixed) {
      rc = t_set_val(cell, id, src);
    } else if (l == layout::list) {
      rc = t_set_val(cell, id, int32_t(n), src);
    } else {
      rc = t_set_val(cell, id, 4, int32_t(n), src);
    }
    ASSERT_EQ(rc, 1);
    quarb::result<values<E>> v = o.get<values<E>>(t, k);
    ASSERT_TRUE(v.ok()) << v.status().describe();
    // values<E> reads every layout, a scalar included, which then has size 1.
    ASSERT_EQ(v->size(), n);
    EXPECT_TRUE(v->has_entry());
    for (size_t i = 0; i < n; ++i)
      EXPECT_TRUE(cpp_equal(*v, i, expected_of<E>(c_items[i]))) << "element " << i;
    if (l == layout::scalar) {
      if constexpr (std::is_same_v<E, std::string_view>) {
        // std::optional is the form that can also express a null string; value_or makes an
        // unexpected null visible in the failure text.
        quarb::result<std::optional<std::string>> one = o.get<std::optional<std::string>>(t);
        ASSERT_TRUE(one.ok());
        EXPECT_EQ(one->value_or("(null)"), "alpha");
      } else if constexpr (!std::is_same_v<E, std::byte>) {
        quarb::result<E> one = o.get<E>(t);
        ASSERT_TRUE(one.ok()) << one.status().describe();
        E want = expected_of<E>(c_items[0]);
        // Compared bytewise for the same reason as in cpp_equal: the sign of a zero counts.
        EXPECT_EQ(memcmp(&*one, &want, sizeof want), 0);
      }
    }
    if (l == layout::keyed) { // another key: no entry, an empty value
      // Only key 4 was set. The attribute exists, so asking for key 9 is no failure: the result is
      // ok, without an entry and without elements.
      quarb::result<values<E>> none = o.get<values<E>>(t, {9});
      ASSERT_TRUE(none.ok());
      EXPECT_FALSE(none->has_entry());
      EXPECT_TRUE(none->empty());
    }
  }
  // A round trip that works must not leave a report behind on the error stack either.
  EXPECT_EQ(qh_err_count(), 0) << reports_text(take_reports());
}

TEST_F(CppApiTest, EveryKindAndLayoutRoundTripsThroughBothInterfaces) {
  // Each call creates its own types, so the order of kinds and layouts does not matter.
  for (layout l : {layout::scalar, layout::fixed, layout::list, layout::keyed}) {
    round_trip<char>(this, l);
    round_trip<int32_t>(this, l);
    round_trip<bool>(this, l);
    round_trip<float>(this, l);
    round_trip<double>(this, l);
    round_trip<std::string_view>(this, l);
  }
  // Opaque values are always lists: the opaque base type itself (one count slot), and
  // keyed lists of bytes.
  round_trip<std::byte>(this, layout::list);
  round_trip<std::byte>(this, layout::keyed);
}

TEST_F(CppApiTest, CharArraysTakeTextsAndStringsTakeNullsAndRangesOfEveryStringForm) {
  object o;
  type name = find("tName"), str = find("string"), sl = find("tStringList"), tags;
  tags = define("tTags", name, dim::list());
  // A char array takes a text of at most its length, the rest zero-filled.
  ASSERT_TRUE(o.set(name, "steel").ok());
  quarb::result<values<char>> v = o.get<values<char>>(name);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->size(), 256u);
  EXPECT_EQ(v->str(), "steel");
  // Index 5 is the first position after "steel" and 255 the last of the array; together they show
  // the fill reaches the end.
  EXPECT_EQ(v->span()[5], '\0');
  EXPECT_EQ(v->span()[255], '\0');
  // One character more than the 256 the array holds.
  EXPECT_EQ(o.set(name, std::string(257, 'x')).reason(), errc::size_mismatch);
  EXPECT_EQ(o.get<values<char>>(name)->str(), "steel") << "a refused set changes nothing";
  // A list of names takes whole items.
  std::vector<char> two(512, '\0');
  // Two items of 256 characters back to back, the second starting at offset 256. The vector was
  // zeroed, so each name is terminated.
  memcpy(two.data(), "iron", 4);
  memcpy(two.data() + 256, "tin", 3);
  ASSERT_TRUE(o.set(tags, two).ok());
  int32_t n = 0;
  void *buf = nullptr;
  ASSERT_EQ(t_get_val(*o.cell(), tags.id(), &n, &buf), 1);
  EXPECT_EQ(n, 2);
  EXPECT_STREQ(static_cast<char *>(buf) + 256, "tin");
  free(buf);
  // 300 characters are one whole item and a part of another, which is refused.
  EXPECT_EQ(o.set(tags, std::vector<char>(300)).reason(), errc::size_mismatch);
  // A keyed char list takes a text as one entry.
  type chars = define("tChars", find("char"), dim::list());
  type keyed = define("tKeyedChars", chars, dim::list());
  ASSERT_TRUE(o.set(keyed, {3}, std::string_view("abc")).ok());
  ASSERT_EQ(t_get_val(*o.cell(), keyed.id(), 3, &n, &buf), 1);
  // Built from the returned count, because a char list is not promised to end with a terminator.
  EXPECT_EQ(std::string(static_cast<char *>(buf), size_t(n)), "abc");
  free(buf);

  // Strings: a null pointer, a null view and nullptr are the null string; an empty view
  // of a non-null pointer is the empty string.
  const std::function<quarb::status()> nulls[] = {
      [&] { return o.set(str, static_cast<const char *>(nullptr)); },
      [&] { return o.set(str, std::string_view()); }, [&] { return o.set(str, nullptr); }};
  // Each form starts from a string that is not null, so a setter that did nothing could not pass
  // on what the previous one left.
  for (const auto &set_null : nulls) {
    ASSERT_TRUE(o.set(str, "not null").ok());
    quarb::status s = set_null();
    ASSERT_TRUE(s.ok()) << s.describe();
    // Starts as a non-null marker that is never dereferenced, so the check shows that the call
    // really wrote a null pointer.
    char *c = reinterpret_cast<char *>(1);
    ASSERT_EQ(t_get_val(*o.cell(), str.id(), &c), 1);
    EXPECT_EQ(c, nullptr);
    // A plain std::string cannot express null, so reading one is a failure with its own reason;
    // the optional form succeeds and is empty.
    EXPECT_EQ(o.get<std::string>(str).reason(), errc::null_string);
    EXPECT_EQ(o.get<std::optional<std::string>>(str)->has_value(), false);
  }
  const char text[] = "abcdef";
  // The view ends after "abc" although the array goes on, so code that looked for a terminator
  // would store "abcdef".
  ASSERT_TRUE(o.set(str, std::string_view(text, 3)).ok()) << "a view is copied up to its end";
  EXPECT_EQ(*o.get<std::string>(str), "abc");
  // Zero length but a real pointer: this is the empty string, where a view without a pointer was
  // the null string above.
  ASSERT_TRUE(o.set(str, std::string_view(text, 0)).ok());
  EXPECT_EQ(*o.get<std::string>(str), "");

  const std::string owned[] = {"x", "yy"};
  const char *ptrs[] = {"p", nullptr};
  std::list<std::string_view> views{"a", std::string_view(text + 1, 2)}; // not contiguous
  // Each of the following sets replaces the whole list, so every read shows only the items of the
  // latest form.
  ASSERT_TRUE(o.set(sl, std::span<const std::string>(owned)).ok());
  EXPECT_EQ(o.get<values<std::string_view>>(sl)->to_vector(),
            (std::vector<std::optional<std::string>>{"x", "yy"}));
  // A null pointer among the items becomes a null element and reads back as nullopt.
  ASSERT_TRUE(o.set(sl, ptrs).ok());
  EXPECT_EQ(o.get<values<std::string_view>>(sl)->to_vector(),
            (std::vector<std::optional<std::string>>{"p", std::nullopt}));
  ASSERT_TRUE(o.set(sl, views).ok());
  EXPECT_EQ(o.get<values<std::string_view>>(sl)->to_vector(),
            (std::vector<std::optional<std::string>>{"a", "bc"}));
  ASSERT_TRUE(o.set(sl, std::vector<std::string>{}).ok()) << "an empty list";
  EXPECT_TRUE(o.get<values<std::string_view>>(sl)->empty());
  // tBool ranges that are no contiguous bools.
  type flags = define("tFlags", find("tBool"), dim::list());
  // std::vector<bool> packs its elements and offers no bool pointer, so the range has to be copied
  // item by item into words.
  ASSERT_TRUE(o.set(flags, std::vector<bool>{true, false}).ok());
  EXPECT_EQ(o.get<values<bool>>(flags)->to_vector(), (std::vector<bool>{true, false}));
}

// ---- refusals and failures ----

// Each failure: its reason, the C call that failed, the reports pushed during it, and an
// object left as it was. Refusals of the header make no C call and push nothing.
TEST_F(CppApiTest, FailuresCarryTheirReasonCallAndReports) {
  type i = find("int"), vec3 = find("tVec3"), str = find("string"), sl = find("tStringList");
  type rgb = define("tRgb", i, dim::fixed(3));
  type ints = define("tInts", i, dim::list());
  type ll = define("tLL", sl, dim::list());
  type b5 = define("tB5", sl, dim::fixed(5));
  type lb = define("tLB", b5, dim::list());
  type path = define("tPath", vec3, dim::list());
  type fixed_bytes = define("tFixedBytes", find("opaque"), dim::fixed(4));
  ASSERT_EQ(t_create_attribute_def("tRec", nullptr, 0, nullptr) != 0, true);
  type rec = find("tRec");
  ASSERT_EQ(t_create_attribute_def("tSite", "float", 0, nullptr) != 0, true);
  ASSERT_NE(t_create_attribute_array_def("tArr", "int", 4, 0, nullptr), 0);
  object o;
  ASSERT_TRUE(o.set(i, 7).ok());
  ASSERT_TRUE(o.set(ll, {4}, {"kept"}).ok());
  const std::string before = list_text(o.head());
  qh_err_clear();

  struct row {
    const char *what;
    errc reason;
    const char *call;               // "" for the header's own refusals
    std::vector<std::string> codes; // reports carried
    std::function<quarb::status()> run;
  };
  auto st = [](auto r) { return r.status(); };
  using v = std::vector<std::string>;
  const std::vector<row> rows = {
      // Type handles.
      {"unknown type", errc::unknown_type, "t_tratt_name_to_id", v{},
       [&] { return st(type::find("tNoSuch")); }},
      {"a site type's layout", errc::undeclared_type, "", v{},
       [&] { return st(type::find("tSite")); }},
      {"declared otherwise", errc::definition_mismatch, "t_create_attribute_array_def",
       v{"E_QUARB_MYLTIPLY_DEF"}, [&] { return st(type::declare("tArr", i, dim::fixed(3))); }},
      {"declared with another base", errc::definition_mismatch, "t_create_attribute_def",
       v{"E_QUARB_MYLTIPLY_DEF"}, [&] { return st(type::declare("tSite", i, dim::alias())); }},
      {"declare of an unknown name", errc::unknown_type, "t_tratt_name_to_id", v{},
       [&] { return st(type::declare("tNew", i, dim::alias())); }},
      {"an alias of another array type", errc::unconfirmed, "", v{},
       [&] { return st(type::declare("tArr", rgb, dim::alias())); }},
      {"a fixed array of 0", errc::shape_mismatch, "", v{},
       [&] { return st(type::define("tZero", i, dim::fixed(0))); }},
      {"a dimension the library refuses", errc::call_failed, "t_create_attribute_array_def",
       v{"E_QUARB_WRONG_DIM"}, [&] { return st(type::define("tBad", i, dim::fixed(INT32_MIN))); }},
      {"an empty handle", errc::unknown_type, "", v{}, [&] { return o.set(type(), 1); }},
      // Kinds.
      {"get a double of an int", errc::kind_mismatch, "", v{},
       [&] { return st(o.get<double>(i)); }},
      {"set a double on an int", errc::kind_mismatch, "", v{}, [&] { return o.set(i, 2.5); }},
      {"set floats on an int array", errc::kind_mismatch, "", v{},
       [&] {
         return o.set(rgb, {1.f, 2.f, 3.f});
       }},
      {"set a string on an int", errc::kind_mismatch, "", v{}, [&] { return o.set(i, "7"); }},
      {"record values", errc::no_value_form, "", v{}, [&] { return o.set(rec, 1); }},
      {"record values read", errc::no_value_form, "", v{},
       [&] { return st(o.get<values<char>>(rec)); }},
      // Layouts.
      {"a single value of an array", errc::shape_mismatch, "", v{},
       [&] { return st(o.get<int32_t>(rgb)); }},
      {"set one int on a list", errc::shape_mismatch, "", v{}, [&] { return o.set(ints, 3); }},
      {"set one string on a string list", errc::shape_mismatch, "", v{},
       [&] { return o.set(sl, "x"); }},
      {"get one int of a list", errc::shape_mismatch, "", v{},
       [&] { return st(o.get<int32_t>(ints)); }},
      {"keys of a fixed array", errc::shape_mismatch, "", v{},
       [&] { return st(o.get<values<float>>(vec3, {1})); }},
      {"keys missing", errc::shape_mismatch, "", v{}, [&] { return o.set(ll, {"a"}); }},
      {"keys on a type without", errc::shape_mismatch, "", v{},
       [&] {
         return o.set(ints, {1}, {2, 3});
       }},
      {"too many keys", errc::shape_mismatch, "", v{},
       [&] {
         std::vector<int32_t> many(17, 1);
         return o.set(ll, keys(std::span<const int32_t>(many)), {"a"});
       }},
      {"short span", errc::size_mismatch, "", v{},
       [&] {
         return o.set(rgb, {1, 2});
       }},
      {"long span", errc::size_mismatch, "", v{},
       [&] {
         return o.set(rgb, {1, 2, 3, 4});
       }},
      {"part of an item", errc::size_mismatch, "", v{},
       [&] {
         return o.set(path, {1.f, 2.f, 3.f, 4.f, 5.f});
       }},
      {"a bounded outer level", errc::shape_mismatch, "", v{},
       [&] { return o.set(b5, {2}, {"a"}); }},
      {"a fixed opaque array", errc::shape_mismatch, "", v{},
       [&] { return o.set(fixed_bytes, {std::byte{1}}); }},
      // The library's own failures.
      {"over the bound, refused by the library without a report", errc::call_failed, "t_set_val",
       v{},
       [&] {
         return o.set(lb, {1}, {"1", "2", "3", "4", "5", "6"});
       }},
      {"missing attribute", errc::missing, "", v{},
       [&] { return st(o.get<int32_t>(find("tInt"))); }},
      {"missing attribute as text", errc::missing, "t_get_attr", v{"E_QUARB_NOT_FOUND_IN"},
       [&] { return st(o.text(str)); }},
      {"a text the parser refuses", errc::call_failed, "t_set_attr_text",
       v{"E_QUARB_BAD_TOKEN", "E_QUARB_TOKEN_POSITION"},
       [&] { return o.set_text(i, "99999999999"); }},
      {"a text the lenient parser refuses", errc::call_failed, "t_set_attr", v{"E_QUARB_BAD_TOKEN"},
       [&] { return o.set_text(i, "99999999999", quarb::text_reading::lenient); }},
      {"a text without tokens", errc::call_failed, "t_set_attr_text", v{"E_QUARB_NO_TOKENS"},
       [&] { return o.set_text(ll, "", {4}); }},
      {"a text without tokens, lenient", errc::call_failed, "t_set_attr", v{"E_QUARB_NO_TOKENS"},
       [&] { return o.set_text(ll, "\n\n", {4}, quarb::text_reading::lenient); }},
      {"a strict text with a zero byte", errc::bad_text, "", v{},
       [&] { return o.set_text(i, std::string_view("7\0junk", 6)); }},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    quarb::status s = r.run();
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.reason(), r.reason) << s.describe();
    EXPECT_STREQ(s.call(), r.call);
    EXPECT_EQ(codes(s), r.codes) << s.describe();
    EXPECT_FALSE(s.message().empty());
    EXPECT_EQ(list_text(o.head()), before) << "the object is unchanged";
    // The status took its reports off the error stack.
    EXPECT_EQ(qh_err_count(), 0) << reports_text(take_reports());
  }
  EXPECT_EQ(*o.get<int32_t>(i), 7);
}

TEST_F(CppApiTest, AHandleWhoseTypeIsGoneIsRefused) {
  type mine = define("tMine", find("int"), dim::alias());
  object o;
  ASSERT_TRUE(o.set(mine, 1).ok());
  // The record goes before its type does, so the object holds nothing of tMine when the registry
  // is destroyed.
  ASSERT_TRUE(o.erase(mine).ok());
  reg_destroy(); // a new registry: the built-in types come back, tMine does not
  ASSERT_EQ(reg_create(), 0);
  // The handle still carries the old id and name; using it must be refused with stale_type instead
  // of reaching whatever the new registry has under that id.
  quarb::status s = o.set(mine, 2);
  EXPECT_EQ(s.reason(), errc::stale_type) << s.describe();
  EXPECT_TRUE(o.empty());
  // The object itself is unharmed: a handle found in the new registry works on it.
  EXPECT_TRUE(o.set(find("int"), 3).ok());
}

TEST_F(CppApiTest, TheReportHookDecidesWhereReportsComeFrom) {
  // The hook is shared by the whole process, so it is saved here and put back below for the tests
  // that follow.
  const quarb::report_hook saved = quarb::get_report_hook();
  // Static so that the lambda can use it without a capture; reset because a static keeps its value
  // when the test is repeated in one process.
  static int marks = 0;
  marks = 0;
  // The hook is a pair: the first function returns a mark before a call, the second appends the
  // reports made since a mark. This one ignores the mark and hands out one made-up report, so the
  // test can tell its origin.
  quarb::set_report_hook(
      quarb::report_hook{[]() noexcept -> int64_t { return ++marks; },
                         [](int64_t, std::vector<quarb::report> &out) {
                           out.push_back({"E_HOST", "from the host", "f", "x.c", 1, {}});
                         }});
  object o;
  quarb::status s = o.set_text(find("int"), "99999999999");
  EXPECT_EQ(s.reason(), errc::call_failed);
  // The library's own report for the refused text does not appear: with a hook installed, the hook
  // alone supplies the list.
  EXPECT_EQ(codes(s), std::vector<std::string>{"E_HOST"});
  EXPECT_NE(s.describe().find("E_HOST: from the host"), std::string::npos) << s.describe();
  // Without a hook a failure still has its reason and message.
  quarb::set_report_hook(quarb::report_hook{});
  s = o.set_text(find("int"), "99999999999");
  EXPECT_EQ(s.reason(), errc::call_failed);
  EXPECT_TRUE(s.reports().empty());
  EXPECT_NE(s.message().find("t_set_attr"), std::string_view::npos);
  quarb::set_report_hook(saved);
  // The refused texts also pushed onto the library's stack; emptied here so that nothing stays
  // behind.
  take_reports();
  // A successful call that pushed nothing carries nothing.
  EXPECT_TRUE(o.set(find("int"), 1).reports().empty());
}

// ---- moves ----

TEST_F(CppApiTest, MovesLeaveTheSourceEmptyAndFreeEachRecordOnce) {
  type i = find("int"), sl = find("tStringList");
  // Taken before the inner block. Every object made in it is gone at its end, so equal counts
  // afterwards mean no record was lost or released twice.
  const std::vector<uint32_t> counts = usage_counts();
  {
    object a;
    ASSERT_TRUE(a.set(i, 1).ok());
    ASSERT_TRUE(a.set(sl, {"x", "y"}).ok());
    object b(std::move(a));
    EXPECT_TRUE(a.empty());
    EXPECT_FALSE(a.has(i));
    // Reading from the emptied object is an ordinary failure with reason missing.
    EXPECT_EQ(a.get<int32_t>(i).reason(), errc::missing);
    EXPECT_TRUE(b.has(i) && b.has(sl));
    // Assigning over an object frees its records.
    object c;
    ASSERT_TRUE(c.set(i, 2).ok());
    // c held an int of 2. Its record must be released by the assignment, or the counts at the end
    // would differ.
    c = std::move(b);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(*c.get<int32_t>(i), 1);
    // Goes through a reference so that the compiler does not warn about an obvious self-move.
    object &alias = c;
    c = std::move(alias); // self-assignment keeps the object
    EXPECT_EQ(*c.get<int32_t>(i), 1);
    // A moved-from object is usable again.
    ASSERT_TRUE(a.set(i, 3).ok());
    EXPECT_EQ(*a.get<int32_t>(i), 3);
    // Values move too.
    quarb::result<values<std::string_view>> v = c.get<values<std::string_view>>(sl);
    ASSERT_TRUE(v.ok());
    // The move takes the buffer along: v is left empty and w reads the strings, which must not be
    // freed by both.
    values<std::string_view> w = std::move(*v);
    EXPECT_TRUE(v->empty());
    EXPECT_EQ(w[1], "y");
    values<std::string_view> &same = w;
    w = std::move(same);
    EXPECT_EQ(w.size(), 2u);
    // Objects in a vector that grows keep their attributes.
    std::vector<object> many;
    // Forty insertions make the vector reallocate several times, each time moving the objects
    // already in it.
    for (int32_t k = 0; k < 40; ++k) {
      many.emplace_back();
      ASSERT_TRUE(many.back().set(i, k).ok());
    }
    for (int32_t k = 0; k < 40; ++k)
      EXPECT_EQ(*many[size_t(k)].get<int32_t>(i), k);
    // Adopting and releasing a chain.
    qb_attr *chain = c.release();
    EXPECT_TRUE(c.empty());
    quarb::result<object> d = object::adopt(chain);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(*d->get<int32_t>(i), 1);
  }
  EXPECT_EQ(usage_counts(), counts) << "every record released once";
}

// ---- undo ----

// The list cell stays where it was when the object moves: the undo history that holds it
// still reaches the object.
TEST_F(CppApiTest, UndoFramesFollowAnObjectThatMoved) {
  type i = find("int");
  // Turns on the recording of attribute changes, which the undo calls below depend on.
  t_set_attributes_undo(1);
  object a;
  ASSERT_TRUE(a.set(i, 1).ok()); // frame 138: added, with a's cell
  std::vector<object> moved;
  moved.push_back(std::move(a));
  moved.reserve(64);                    // the vector reallocates: the cell does not move
  ASSERT_TRUE(moved[0].set(i, 2).ok()); // frame 130: the old record kept
  // Undo runs backwards: the first step restores the value 1 that the second set replaced, the
  // next removes the attribute the first set had added.
  ASSERT_EQ(qh_undo_undo(), 0);
  EXPECT_EQ(*moved[0].get<int32_t>(i), 1);
  ASSERT_EQ(qh_undo_undo(), 0);
  EXPECT_FALSE(moved[0].has(i));
  // The history is dropped while the object still exists, because its frames refer to the object's
  // cell.
  qh_undo_clear();
}

// An object whose cell goes (at the end of its scope, or assigned over) takes its frames
// with it: the undo of its step replays nothing of it (it used to run t_del_attr on the
// freed cell), says why, and the next undo reaches the step before.
TEST_F(CppApiTest, UndoAfterAnObjectIsGoneReplaysNothingOfIt) {
  type f = find("float"), i = find("int");
  const std::vector<std::pair<const char *, std::function<void()>>> gone = {
      {"the end of its scope",
       [&] {
         object o;
         ASSERT_TRUE(o.set(f, 1.5f).ok());
       }},
      {"a move assignment over it",
       [&] {
         object o, other;
         ASSERT_TRUE(o.set(f, 1.5f).ok());
         ASSERT_TRUE(o.erase(f).ok()); // a record held by the frame is released
         o = std::move(other);
       }},
  };
  for (const auto &[what, run] : gone) {
    SCOPED_TRACE(what);
    t_set_attributes_undo(1);
    object kept;
    ASSERT_TRUE(kept.set(i, 1).ok());
    run();
    qh_err_clear();
    EXPECT_EQ(qh_undo_undo(), -1);
    std::vector<test_report> r = take_reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].code, "E_QUARB_UNDO_LIST_GONE");
    while (qh_undo_count() > 1) // the scope's second step
      EXPECT_EQ(qh_undo_undo(), -1);
    EXPECT_EQ(qh_undo_undo(), 0);
    EXPECT_FALSE(kept.has(i));
    take_reports();
  }
}

// A load records nothing: the history before it stays whole (a load of more attributes
// than the history holds used to push all of it out) and holds no cell of the loaded
// objects (which used to be freed under it).
TEST_F(CppApiTest, ALoadLeavesTheUndoHistoryAsItWas) {
  type i = find("int");
  temp_stream file;
  {
    std::vector<object> many(QH_UNDO_DEFAULT_DEPTH + 44);
    for (size_t k = 0; k < many.size(); ++k)
      ASSERT_TRUE(many[k].set(i, int32_t(k)).ok());
    ASSERT_TRUE(quarb::save(file.get(), std::span<const object>(many)).ok());
  }
  t_set_attributes_undo(1);
  object kept;
  ASSERT_TRUE(kept.set(i, 7).ok());
  ASSERT_EQ(qh_undo_count(), 1);
  rewind(file.get());
  {
    quarb::result<std::vector<object>> back = quarb::load(file.get());
    ASSERT_TRUE(back.ok()) << back.status().describe();
    EXPECT_EQ(back->size(), size_t(QH_UNDO_DEFAULT_DEPTH + 44));
  }
  EXPECT_EQ(qh_undo_count(), 1) << "the load recorded frames";
  EXPECT_EQ(t_get_attributes_undo(), 1) << "recording is put back";
  ASSERT_EQ(qh_undo_undo(), 0);
  EXPECT_FALSE(kept.has(i));
}

// undo(), redo() and undo_group over the default service: a merge (also into attributes
// the object has) and a group of changes are one step each, undone and redone whole; a
// copy into a new object is not recorded.
TEST_F(CppApiTest, UndoRedoAndGroupsAreOneStepPerAction) {
  type i = find("int"), s = find("tString"), sl = find("tStringList"), f = find("float");
  object a, b;
  ASSERT_TRUE(a.set(i, 1).ok());
  ASSERT_TRUE(a.set(sl, {"a0"}).ok());
  ASSERT_TRUE(b.set(i, 2).ok());
  ASSERT_TRUE(b.set(s, "from b").ok());
  ASSERT_TRUE(b.set(sl, {"b0", "b1"}).ok());
  t_set_attributes_undo(1);
  EXPECT_FALSE(quarb::can_undo());
  quarb::status none = quarb::undo();
  EXPECT_EQ(none.reason(), errc::call_failed);
  EXPECT_EQ(none.message(), "nothing to undo");
  EXPECT_EQ(quarb::redo().message(), "nothing to redo");

  const std::string a0 = list_text(a.head());
  const std::vector<uint32_t> counts0 = usage_counts();
  ASSERT_TRUE(a.merge(b).ok());
  const std::string a1 = list_text(a.head());
  EXPECT_NE(a1, a0);
  {
    quarb::undo_group g;
    ASSERT_TRUE(a.set(f, 0.5f).ok());
    ASSERT_TRUE(a.erase(s).ok());
    ASSERT_TRUE(a.set_text(i, "9").ok());
    quarb::status refused = quarb::undo();
    EXPECT_EQ(refused.reason(), errc::call_failed);
    EXPECT_EQ(codes(refused), std::vector<std::string>{"E_QUARB_UNDO_GROUP_OPEN"});
  }
  const std::string a2 = list_text(a.head());
  quarb::result<object> c = a.copy();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(qh_undo_steps(), 2) << "the merge and the group; the copy is not recorded";
  EXPECT_EQ(list_text(c->head()), a2);
  *c = object();

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(quarb::undo().ok());
    EXPECT_EQ(list_text(a.head()), a1);
    ASSERT_TRUE(quarb::undo().ok());
    EXPECT_EQ(list_text(a.head()), a0);
    EXPECT_EQ(usage_counts(), counts0);
    EXPECT_FALSE(quarb::can_undo());
    EXPECT_TRUE(quarb::can_redo());
    ASSERT_TRUE(quarb::redo().ok());
    EXPECT_EQ(list_text(a.head()), a1);
    ASSERT_TRUE(quarb::redo().ok());
    EXPECT_EQ(list_text(a.head()), a2);
    EXPECT_FALSE(quarb::can_redo());
  }
  // A change ends what could be redone.
  ASSERT_TRUE(quarb::undo().ok());
  ASSERT_TRUE(b.set(i, 5).ok());
  EXPECT_FALSE(quarb::can_redo());
  take_reports();
}

// With a host's own undo service the header tells the cell's end to the hook installed.
TEST_F(CppApiTest, TheListGoneHookHearsOfEveryCellThatGoes) {
  static std::vector<qb_attr **> heard;
  heard.clear();
  const quarb::list_gone_hook before = quarb::get_list_gone_hook();
  quarb::set_list_gone_hook([](qb_attr **cell) noexcept { heard.push_back(cell); });
  type i = find("int");
  qb_attr **first = nullptr, **second = nullptr;
  {
    object a, b, never;
    ASSERT_TRUE(a.set(i, 1).ok());
    ASSERT_TRUE(b.set(i, 2).ok());
    first = *a.cell();
    second = *b.cell();
    a = std::move(b); // a's cell goes; b's moves to a
    EXPECT_EQ(heard, std::vector<qb_attr **>{first});
  }
  quarb::set_list_gone_hook(before);
  EXPECT_EQ(heard, (std::vector<qb_attr **>{first, second}))
      << "an object without a cell is silent";
}

// ---- copies, merges, text ----

// set_text reads strictly unless asked to be lenient: the text of text() sets the value
// back, a keyed list without keys takes its entries' keys from the text, junk is refused
// with the reports of its token.
TEST_F(CppApiTest, SetTextReadsStrictlyUnlessAskedToBeLenient) {
  type vec = find("tVec3"), flag = find("tBool");
  type table = define("tTable", define("tScores", find("int"), dim::list()), dim::list());
  object a, b;
  ASSERT_TRUE(a.set(vec, {1.f, 2.f, 3.f, 4.f}).ok());
  ASSERT_TRUE(a.set(table, {4}, {7, 8}).ok());
  ASSERT_TRUE(a.set(table, {1}, {9}).ok());
  for (const type &t : {vec, table}) {
    quarb::result<std::string> text = a.text(t);
    ASSERT_TRUE(text.ok());
    ASSERT_TRUE(b.set_text(t, *text).ok()) << *text;
  }
  EXPECT_EQ(list_text(b.head()), list_text(a.head()));
  quarb::status s = b.set_text(flag, "yes");
  EXPECT_EQ(s.reason(), errc::call_failed);
  EXPECT_EQ(codes(s), (std::vector<std::string>{"E_QUARB_BAD_TOKEN", "E_QUARB_TOKEN_POSITION"}));
  EXPECT_FALSE(b.has(flag));
  ASSERT_TRUE(b.set_text(flag, "yes", quarb::text_reading::lenient).ok());
  EXPECT_EQ(*b.get<bool>(flag), false);
  ASSERT_TRUE(b.set_text(table, "{5}", {2}).ok());
  EXPECT_EQ(b.get<values<int32_t>>(table, {2})->size(), 1u);
  // Leniently a keyed list takes its keys from the call only.
  EXPECT_EQ(b.set_text(table, "[3] = 1", quarb::text_reading::lenient).reason(),
            errc::shape_mismatch);
  take_reports();
}

TEST_F(CppApiTest, TextCopyAndMergeAreTheCCalls) {
  type ll = define("tLL", find("tStringList"), dim::list()), i = find("int");
  object a;
  ASSERT_TRUE(a.set_text(ll, "one\ntwo", {4}).ok());
  ASSERT_TRUE(a.set_text(i, "12").ok());
  quarb::result<values<std::string_view>> v = a.get<values<std::string_view>>(ll, {4});
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->to_vector(), (std::vector<std::optional<std::string>>{"one", "two"}));
  char *c = nullptr;
  ASSERT_EQ(t_get_attr(*a.cell(), ll.id(), &c), 1);
  EXPECT_EQ(*a.text(ll) + "\n", c) << "the text without the C call's final newline";
  free(c);
  EXPECT_EQ(*a.text(i), "12");
  quarb::result<object> b = a.copy();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(list_text(b->head()), list_text(a.head()));
  object m;
  ASSERT_TRUE(m.set(i, 1).ok());
  ASSERT_TRUE(m.set(ll, {7}, {"seven"}).ok());
  ASSERT_TRUE(m.merge(a).ok());
  EXPECT_EQ(*m.get<int32_t>(i), 12);
  EXPECT_EQ(m.get<values<std::string_view>>(ll, {7})->size(), 1u) << "other keys stay";
  EXPECT_EQ(m.get<values<std::string_view>>(ll, {4})->size(), 2u);
  EXPECT_TRUE(m.merge(object()).ok());
  ASSERT_TRUE(m.clear().ok());
  EXPECT_TRUE(m.empty());
}

// ---- attributes, keys, numbers, the version ----

// An object's attributes in list order, each with its type (for any registered type, also
// one only a definitions file gives the layout of) and a view of the value the object holds.
TEST_F(CppApiTest, AnObjectsAttributesComeWithTheirTypesAndViewsOfTheirValues) {
  type i = find("int"), vec3 = find("tVec3"), sl = find("tStringList");
  type ll = define("tLL", sl, dim::list());
  ASSERT_NE(t_create_attribute_def("tSite", "float", 0, nullptr), 0); // find refuses it
  object o;
  ASSERT_TRUE(o.set(i, 7).ok());
  ASSERT_TRUE(o.set(vec3, {1.f, 2.f, 3.f, 4.f}).ok());
  ASSERT_TRUE(o.set(ll, {7}, {"seven"}).ok());
  ASSERT_TRUE(o.set(ll, {4}, {"four", "vier"}).ok());
  ASSERT_EQ(t_set_val(*o.cell(), t_tratt_name_to_id("tSite"), 0.5), 1);
  quarb::result<std::vector<quarb::attribute>> all = o.attributes();
  ASSERT_TRUE(all.ok()) << all.status().describe();
  std::vector<std::string> names;
  std::vector<int32_t> ids;
  for (const quarb::attribute &a : *all) {
    names.emplace_back(a.type.name());
    ids.push_back(a.id);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"int", "tVec3", "tLL", "tSite"}));
  EXPECT_EQ(ids, ids_in(o.head()));

  const quarb::attribute &a0 = (*all)[0], &a1 = (*all)[1], &a2 = (*all)[2], &a3 = (*all)[3];
  EXPECT_EQ((*a0.value.elements<int32_t>())[0], 7);
  EXPECT_EQ(a1.value.elements<float>()->to_vector(), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ((*a3.value.elements<float>())[0], 0.5f);
  EXPECT_EQ(a3.type.dims().size(), 1u);
  // A view of another kind, the entries of a list read as one value: refused.
  EXPECT_EQ(a0.value.elements<float>().reason(), errc::kind_mismatch);
  EXPECT_EQ(a2.value.elements<std::string_view>().reason(), errc::shape_mismatch);
  // The entries of the keyed list, in the library's key order, with their keys and items.
  ASSERT_TRUE(a2.value.multi());
  ASSERT_EQ(a2.value.size(), 2u);
  std::vector<std::vector<std::optional<std::string>>> items;
  std::vector<int32_t> first_keys;
  for (const quarb::entry_view &e : a2.value) {
    ASSERT_EQ(e.keys().size(), 1u);
    first_keys.push_back(e.keys()[0]);
    EXPECT_EQ(e.count(), int32_t(e.elements<std::string_view>()->size()));
    items.push_back(e.elements<std::string_view>()->to_vector());
  }
  EXPECT_EQ(first_keys, (std::vector<int32_t>{4, 7}));
  EXPECT_EQ(items,
            (std::vector<std::vector<std::optional<std::string>>>{{"four", "vier"}, {"seven"}}));
  // The keys alone, as get takes them.
  quarb::result<std::vector<keys>> k = o.entry_keys(ll);
  ASSERT_TRUE(k.ok());
  ASSERT_EQ(k->size(), 2u);
  EXPECT_EQ((*k)[1][0], 7);
  EXPECT_EQ(o.get<values<std::string_view>>(ll, (*k)[1])->to_vector(),
            (std::vector<std::optional<std::string>>{"seven"}));
  EXPECT_EQ(o.entry_keys(i).reason(), errc::shape_mismatch);
  EXPECT_EQ(o.entry_keys(define("tOther", sl, dim::list())).reason(), errc::missing);
  EXPECT_EQ(type::of(5).reason(), errc::unknown_type);
  EXPECT_TRUE(object().attributes()->empty());
  EXPECT_EQ(qh_err_count(), 0);
}

// A numeric set takes an int for a float or double type when the real holds it exactly;
// another int is refused before any call, the object left as it was.
TEST_F(CppApiTest, AnIntSetsARealOnlyWhenItConvertsExactly) {
  type r = find("tReal"), d = find("double"), vec = find("tVec2");
  object o;
  ASSERT_TRUE(o.set(r, 1).ok());
  EXPECT_EQ(*o.get<float>(r), 1.0f);
  ASSERT_TRUE(o.set(r, 16777216).ok());
  EXPECT_EQ(*o.get<float>(r), 16777216.0f);
  ASSERT_TRUE(o.set(r, -16777216).ok());
  ASSERT_TRUE(o.set(d, INT32_MAX).ok());
  EXPECT_EQ(*o.get<double>(d), double(INT32_MAX));
  for (int32_t lossy : {16777217, -16777217, INT32_MAX, INT32_MIN + 1}) {
    SCOPED_TRACE(lossy);
    quarb::status s = o.set(r, lossy);
    EXPECT_EQ(s.reason(), errc::inexact) << s.describe();
    EXPECT_TRUE(s.reports().empty());
    EXPECT_EQ(*o.get<float>(r), -16777216.0f) << "the object is unchanged";
  }
  ASSERT_TRUE(o.set(r, INT32_MIN).ok()) << "-2^31 is a float";
  EXPECT_EQ(o.set(vec, 1).reason(), errc::shape_mismatch) << "the layout still counts";
  EXPECT_EQ(o.set(r, 2.5).reason(), errc::kind_mismatch) << "a double for a float type";
  EXPECT_EQ(o.set(find("tInt"), 2.0f).reason(), errc::kind_mismatch) << "a real for an int";
}

// The header's version is the project's, and the library linked is that version.
TEST_F(CppApiTest, TheVersionIsTheProjectsInTheHeaderAndTheLibrary) {
  const std::string header = std::to_string(QUARB_VERSION_MAJOR) + "." +
                             std::to_string(QUARB_VERSION_MINOR) + "." +
                             std::to_string(QUARB_VERSION_PATCH);
  EXPECT_EQ(header, QUARB_PROJECT_VERSION);
  EXPECT_STREQ(QUARB_VERSION_STRING, QUARB_PROJECT_VERSION);
  EXPECT_EQ(t_version(),
            QUARB_VERSION_MAJOR * 1000000 + QUARB_VERSION_MINOR * 1000 + QUARB_VERSION_PATCH);
  EXPECT_EQ(t_version(), QUARB_VERSION);
  EXPECT_STREQ(t_version_string(), QUARB_VERSION_STRING);
}

#if GTEST_HAS_DEATH_TEST && !defined(_WIN32)
// operator* and operator-> are value(): a result without a value ends the process rather
// than hand out a value that is not there.
TEST_F(CppApiTest, DereferencingAFailedResultEndsTheProcess) {
  quarb::result<type> none = type::find("tNoSuch");
  ASSERT_FALSE(none.ok());
  EXPECT_DEATH((void)(*none).id(), "");
  EXPECT_DEATH((void)none->id(), "");
  EXPECT_DEATH((void)none.value(), "");
  qh_err_clear();
}
#endif

// ---- save and load ----

class CppStoreTest : public CppApiTest {
protected:
  void SetUp() override {
    // The base fixture comes first, since every find and define below works on the registry.
    CppApiTest::SetUp();
    i = find("int");
    vec3 = find("tVec3");
    sl = find("tStringList");
    ll = define("tLL", sl, dim::list());
    // Types with a mark are defined through the C calls, which take the mark as an argument; the
    // handles then come from declare().
    ASSERT_NE(t_create_attribute_def("tNote", "string", 2, nullptr), 0); // t mark: not saved
    ASSERT_NE(t_create_attribute_def("tKeep", "int", 1, nullptr), 0);    // p mark
    note = *type::declare("tNote", find("string"), dim::alias());
    keep = *type::declare("tKeep", i, dim::alias());
    // Three different shapes: one object with several plain types and both marked ones, an empty
    // object, which must survive as an empty one, and one with a keyed list of two entries.
    objs.resize(3);
    ASSERT_TRUE(objs[0].set(i, -5).ok());
    ASSERT_TRUE(objs[0].set(vec3, {1.f, 2.f, 3.f, 4.f}).ok());
    ASSERT_TRUE(objs[0].set(note, "not saved").ok());
    ASSERT_TRUE(objs[0].set(keep, 9).ok());
    // objs[1] stays empty.
    ASSERT_TRUE(objs[2].set(ll, {4}, {"a", "b"}).ok());
    ASSERT_TRUE(objs[2].set(ll, {1}, {"c"}).ok());
    ASSERT_TRUE(objs[2].set(sl, {"x"}).ok());
    // Each test starts with an empty error stack, whatever the definitions above pushed.
    qh_err_clear();
  }
  void TearDown() override {
    objs.clear(); // while their types exist
    CppApiTest::TearDown();
  }
  // The saved form of each object: its attributes without t-marked ones.
  std::vector<std::string> expected(quarb::which w) {
    std::vector<std::string> v;
    for (object &o : objs) {
      // Works on copies, so the objects under test stay as they are. From each copy the attributes
      // that save leaves out are erased, and erasing an absent one counts as success, so one list
      // of types serves for all three.
      quarb::result<object> c = o.copy();
      EXPECT_TRUE(c.ok());
      EXPECT_TRUE(c->erase(note).ok());
      // Everything without the p mark goes. Of the first object only tKeep is left, the other two
      // become empty.
      if (w == quarb::which::p_only) {
        for (const type &t : {i, vec3, sl, ll})
          EXPECT_TRUE(c->erase(t).ok());
      }
      v.push_back(list_text(c->head()));
    }
    return v;
  }
  static std::vector<std::string> texts(const std::vector<object> &objs) {
    // The same text form as expected() builds, so the two vectors can be compared directly, object
    // by object.
    std::vector<std::string> v;
    for (const object &o : objs)
      v.push_back(list_text(o.head()));
    return v;
  }
  type i, vec3, sl, ll, note, keep;
  std::vector<object> objs;
};

TEST_F(CppStoreTest, SeveralObjectsRoundTripThroughAStreamAndAPath) {
  for (quarb::which w : {quarb::which::all, quarb::which::p_only}) {
    SCOPED_TRACE(int(w));
    // A new stream for each mode, so the second pass cannot read what the first one wrote.
    temp_stream f;
    ASSERT_NE(f.get(), nullptr);
    quarb::status s = quarb::save(f.get(), std::span<const object>(objs), w);
    ASSERT_TRUE(s.ok()) << s.describe();
    // C streams need a flush or a reposition between writing and reading; the rewind then starts
    // the load at the first byte.
    ASSERT_EQ(fflush(f.get()), 0);
    rewind(f.get());
    quarb::result<std::vector<object>> back = quarb::load(f.get());
    ASSERT_TRUE(back.ok()) << back.status().describe();
    EXPECT_EQ(texts(*back), expected(w));
  }
  // The same bytes as the C calls write.
  temp_stream c, cpp;
  // Spells out the layout of a saved file: the type definitions once, then one section per object,
  // the empty one included.
  ASSERT_EQ(t_store_attrs_definition(c.get()), 0);
  for (object &o : objs)
    ASSERT_EQ(t_write_attrs(c.get(), *o.cell(), 0), 1);
  // The overload taking pointers saves objects that do not lie side by side in memory.
  ASSERT_TRUE(quarb::save(cpp.get(), {&objs[0], &objs[1], &objs[2]}).ok());
  EXPECT_EQ(cpp.bytes(), c.bytes());

  // The same round trip by path, where the library opens and closes the file itself.
  const std::filesystem::path p = temp_file_path("quarb_cpp_api_");
  quarb::status s = quarb::save(p, std::span<const object>(objs));
  ASSERT_TRUE(s.ok()) << s.describe();
  quarb::result<std::vector<object>> back = quarb::load(p);
  ASSERT_TRUE(back.ok()) << back.status().describe();
  EXPECT_EQ(texts(*back), expected(quarb::which::all));
  EXPECT_EQ(*(*back)[0].get<int32_t>(i), -5);
  std::filesystem::remove(p);
  // Loaded objects count in the usage counts and release them when they go.
  const std::vector<uint32_t> with = usage_counts();
  *back = std::vector<object>();
  // The loaded objects had records of their own, so destroying them has to change the counts.
  EXPECT_NE(usage_counts(), with);
  // With the fixture's objects gone too, no record of any type should remain, hence zero for every
  // type.
  objs.clear();
  for (uint32_t n : usage_counts())
    EXPECT_EQ(n, 0u);
}

TEST_F(CppStoreTest, PathAndFileFailuresAreReported) {
  const std::filesystem::path dir = temp_file_path("quarb_cpp_api_dir_");
  const std::filesystem::path nowhere = dir / "no" / "file.qb";
  quarb::status s = quarb::save(nowhere, std::span<const object>(objs));
  EXPECT_EQ(s.reason(), errc::io_error);
  EXPECT_NE(s.message().find("file.qb"), std::string_view::npos) << s.message();
  EXPECT_FALSE(std::filesystem::exists(nowhere));
  quarb::result<std::vector<object>> r = quarb::load(nowhere);
  EXPECT_EQ(r.reason(), errc::io_error);
  EXPECT_EQ(quarb::load(static_cast<FILE *>(nullptr)).reason(), errc::io_error);
  EXPECT_EQ(quarb::save(static_cast<FILE *>(nullptr), {&objs[0]}).reason(), errc::io_error);

  // A section cut short: the failing section's reports come with the failure.
  temp_stream f;
  ASSERT_TRUE(quarb::save(f.get(), std::span<const object>(objs)).ok());
  std::string bytes = f.bytes();
  f.hold(bytes.substr(0, bytes.size() - 3));
  r = quarb::load(f.get());
  EXPECT_EQ(r.reason(), errc::call_failed);
  EXPECT_STREQ(r.status().call(), "t_read_attrs_summary");
  ASSERT_FALSE(r.status().reports().empty());
  EXPECT_EQ(r.status().reports().back().code, "E_QUARB_READ_ERROR") << r.status().describe();
  take_reports();
}

// A successful load brings the notices of the reader in its status: here a stored type
// today's registry lacks, registered as a local type.
TEST_F(CppStoreTest, ALoadCarriesTheReadersNotices) {
  type gone = define("tGone", i, dim::fixed(2));
  object o;
  ASSERT_TRUE(o.set(gone, {1, 2}).ok());
  temp_stream f;
  ASSERT_TRUE(quarb::save(f.get(), {&o}).ok());
  // Both the local object and the fixture's objects are emptied before the registry goes, since
  // their records refer to its types.
  ASSERT_TRUE(o.clear().ok());
  objs.clear();
  reg_destroy();
  ASSERT_EQ(reg_create(), 0);
  // Only notices of the load itself may appear in its status.
  qh_err_clear();
  rewind(f.get());
  quarb::result<std::vector<object>> back = quarb::load(f.get());
  ASSERT_TRUE(back.ok()) << back.status().describe();
  // The load succeeds and still carries a report, so a caller cannot take an empty report list as
  // the sign of success.
  EXPECT_EQ(codes(back.status()), std::vector<std::string>{"E_QUARB_TEMP_PROTO"});
  // Confirms that the reader rebuilt the type from the file with the same base and dimension; only
  // then can the values be read with a typed handle.
  quarb::result<type> local = type::declare("tGone", find("int"), dim::fixed(2));
  ASSERT_TRUE(local.ok()) << local.status().describe();
  quarb::result<values<int32_t>> v = (*back)[0].get<values<int32_t>>(*local);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->to_vector(), (std::vector<int32_t>{1, 2}));
  take_reports();
}

// Lossy loads one after another, as a long-running host makes them: each result says
// what it lost and carries its own reports, taken off the error stack, so that neither the
// sixth load nor a later refusal goes without its reports; and nothing is printed.
TEST_F(CppStoreTest, EveryLossyLoadCarriesItsReportsAndPrintsNothing) {
  if (getenv("QUARB_REPORTS") != nullptr) GTEST_SKIP() << "QUARB_REPORTS is set";
  constexpr size_t kObjects = 10000;
  type count = define("tCount", i, dim::alias());
  temp_stream f;
  {
    std::vector<object> many(kObjects);
    for (object &o : many)
      ASSERT_TRUE(o.set(count, 3).ok());
    ASSERT_TRUE(quarb::save(f.get(), std::span<const object>(many)).ok());
  }
  objs.clear();
  reg_destroy();
  ASSERT_EQ(reg_create(), 0);
  ASSERT_NE(t_create_attribute_def("tCount", "string", 0, nullptr), 0); // ints do not convert
  qh_err_clear();
  temp_stream printed;
  qh_err_set_stream(printed.get());
  qh_err_set_quiet(0);
  for (int load = 0; load < 6; ++load) {
    SCOPED_TRACE(load);
    rewind(f.get());
    quarb::load_result back = quarb::load(f.get());
    ASSERT_TRUE(back.ok()) << back.status().describe();
    EXPECT_EQ(back->size(), kObjects);
    EXPECT_TRUE(back.lossy());
    EXPECT_EQ(back.summary().total.dropped, int64_t(kObjects));
    const quarb::type_counts *t = back.summary().find("tCount");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->counts.dropped, int64_t(kObjects));
    // Each section: the value dropped, and fewer records loaded than stored.
    ASSERT_EQ(back.status().reports().size(), 2 * kObjects);
    EXPECT_EQ(back.status().reports()[0].code, "E_QUARB_CAST_ERROR");
    EXPECT_EQ(back.status().reports()[1].code, "E_QUARB_DATA_INCONSISTANT");
    EXPECT_EQ(qh_err_count(), 0);
  }
  object o;
  quarb::status s = o.set_text(i, "99999999999");
  EXPECT_EQ(codes(s), (std::vector<std::string>{"E_QUARB_BAD_TOKEN", "E_QUARB_TOKEN_POSITION"}))
      << s.describe();
  qh_err_set_quiet(1);
  qh_err_set_stream(nullptr);
  EXPECT_EQ(printed.bytes(), "");
}

// ---- out of memory ----

// Every allocation of the standard library inside an operation may fail: the operation
// returns errc::no_memory (or still succeeds), throws nothing, and leaves the object as
// it was.
TEST_F(CppApiTest, FailedAllocationsBecomeFailureValues) {
  // Longer than any string kept in place: its text needs the heap.
  static const char *const kKept = "kept, a value long enough to live on the heap";
  type sl = find("tStringList"), str = find("string"), i = find("int");
  object o;
  ASSERT_TRUE(o.set(sl, {kKept}).ok());
  const std::string before = list_text(o.head());
  const std::filesystem::path p = temp_file_path("quarb_cpp_oom_");
  const std::vector<std::string_view> views{"a", "b", "c"};
  struct op {
    const char *what;
    std::function<errc()> run;
    bool changes; // changes the object when it succeeds
  };
  const std::vector<op> ops = {
      {"declare", [&] { return type::define("tOom", i, dim::list()).reason(); }, false},
      {"set views", [&] { return o.set(sl, views).reason(); }, true},
      {"get a string", [&] { return o.get<std::string>(str).reason(); }, false},
      {"a refusal's message", [&] { return o.set(i, 1.5).reason(); }, false},
      {"text", [&] { return o.text(sl).reason(); }, false},
      {"attributes", [&] { return o.attributes().reason(); }, false},
      {"entry keys", [&] { return o.entry_keys(sl).reason(); }, false},
      {"save and load a path",
       [&] {
         quarb::status s = quarb::save(p, {&o});
         if (!s) return s.reason();
         return quarb::load(p).reason();
       },
       false},
  };
  for (const op &x : ops) {
    SCOPED_TRACE(x.what);
    bool done = false;
    long k = 0;
    for (; k < 200 && !done; ++k) {
      errc e = errc::ok;
      {
        failing_new fail(k);
        e = x.run();
        done = !fail.disarm();
      }
      if (e == errc::no_memory || !done) {
        EXPECT_EQ(list_text(o.head()), before) << "after " << k << " allocations";
      }
      if (!done) {
        EXPECT_TRUE(e == errc::no_memory || e == errc::ok || e == errc::kind_mismatch ||
                    e == errc::missing || e == errc::io_error || e == errc::call_failed)
            << int(e);
      }
      if (x.changes && e == errc::ok) {
        ASSERT_TRUE(o.set(sl, {kKept}).ok());
      }
    }
    EXPECT_TRUE(done);
    EXPECT_GT(k, 1) << "an allocation failed at least once";
    qh_err_clear();
  }
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

} // namespace
