#pragma once
// A plain pair: x is the column, y the row.

template <typename T>
struct vec2 {
  T x;
  T y;
  vec2(T x_, T y_) : x(x_), y(y_) {}
  vec2 operator-(const vec2& o) const { return vec2(x - o.x, y - o.y); }
  bool operator==(const vec2& o) const { return x == o.x && y == o.y; }
};
