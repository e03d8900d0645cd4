#pragma once

namespace tolvo {

// One visitor made of several lambdas, for std::visit.
template <typename... Ts> struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Spelled out for the compilers (clang 14's tools among them) that deduce no aggregate's arguments.
template <typename... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

} // namespace tolvo
