// Each record's fields, described once: the name the reports give it, the
// heading the exported lists give it, its column in the database's table,
// its place (the order of the record's lines in its file, and of the
// table's columns), and what a valid value is: a number (a decimal int, as
// the loaders read it) or a word (one token without white space). The
// loaders, the writers, the check, the export and the database backend all
// read these.
#pragma once
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "store/m.h"
#include "text/words.h"

// What a member pointer points into and at.
template <class P>
struct Member;
template <class R, class M>
struct Member<M R::*> {
    using record = R;
    using type = M;
};

template <auto member_pointer>
struct Field {
    using Record = typename Member<decltype(member_pointer)>::record;
    static constexpr auto member = member_pointer;
    static constexpr bool number = std::is_same_v<typename Member<decltype(member_pointer)>::type, int>;
    const char *name;     // in the check's reports
    const char *heading;  // in the exported lists (GBK)
    const char *column;   // in the database's table of the records
    [[gnu::always_inline]] static bool read_value(Words &w, Record &r) {
        if constexpr (number)
            return w.number(r.*member);
        else
            return w.word(r.*member);
    }
};

template <class R, class... F>
struct Layout {
    std::tuple<F...> fields;
    static constexpr std::size_t size = sizeof...(F);
    // Reads one record from `w`: false at the first field that is not there or not valid.
    [[gnu::always_inline]] bool operator()(Words &w, R &r) const { return read(w, r, std::index_sequence_for<F...>{}); }
    // Calls `each` with every field, in the record's order.
    template <class Each>
    void each(Each each) const {
        std::apply([&](const auto &...f) { (each(f), ...); }, fields);
    }

private:
    template <std::size_t... I>
    [[gnu::always_inline]] static bool read(Words &w, R &r, std::index_sequence<I...>) {
        return (std::tuple_element_t<I, std::tuple<F...>>::read_value(w, r) && ...);
    }
};

template <class R, class... F>
constexpr Layout<R, F...> layout(F... f) {
    return {{f...}};
}

inline constexpr auto course_layout = layout<CLASS>(
    Field<&CLASS::num>{"course number", "课程编号", "num"},
    Field<&CLASS::name>{"course name", "课程名称", "name"},
    Field<&CLASS::nature>{"nature", "课程性质", "nature"},
    Field<&CLASS::alltime>{"total hours", "总学时", "alltime"},
    Field<&CLASS::classtime>{"lecture hours", "授课学时", "classtime"},
    Field<&CLASS::practicetime>{"lab hours", "实验或上机学时", "practicetime"},
    Field<&CLASS::score>{"credit", "学分", "score"},
    Field<&CLASS::time>{"start date", "开课日期", "time"});

inline constexpr auto account_layout = layout<USER>(
    Field<&USER::zhanghao>{"account number", "账号", "zhanghao"},
    Field<&USER::mima>{"password", "密码", "mima"},
    Field<&USER::name>{"full name", "真实姓名", "name"});

inline constexpr auto selection_layout = layout<CHOISE>(
    Field<&CHOISE::zhanghao>{"account number", "账号", "zhanghao"},
    Field<&CHOISE::num>{"course number", "课程编号", "num"});

inline constexpr auto seats_layout = layout<SEATS>(
    Field<&SEATS::num>{"course number", "课程编号", "num"},
    Field<&SEATS::seats>{"seats", "名额", "seats"});

// The layout of each kind of record.
template <class R>
inline constexpr int layout_of = 0;
template <>
inline constexpr auto layout_of<CLASS> = course_layout;
template <>
inline constexpr auto layout_of<USER> = account_layout;
template <>
inline constexpr auto layout_of<CHOISE> = selection_layout;
template <>
inline constexpr auto layout_of<SEATS> = seats_layout;
