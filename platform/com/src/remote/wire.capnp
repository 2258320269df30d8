@0xc7a4e1b95d3f2a61;
# Messages of COM calls between processes. One capability per exported object; a call names the
# interface and the method, carries the [in] values and answers the [out] values. Interface pointers
# and descriptors travel in the side lists and are referred to by index.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("platform::com::remote::wire");

interface Object {
  call @0 (iid :Data, method :UInt16, args :Payload, caps :List(Object), fds :List(Fd))
      -> (status :Int32, hr :Int32, outs :Payload, caps :List(Object), fds :List(Fd));
  # status: the transport's verdict (0, or an RPC code: the method did not run or its [out] values
  # could not be sent); hr: the method's own result when status is 0.

  queryInterface @1 (iid :Data) -> (hr :Int32);
}

# Carries one file descriptor through the transport's descriptor passing.
interface Fd {}

struct Payload {
  items @0 :List(Value);
}

struct Value {
  union {
    i32 @0 :Int32;
    u32 @1 :UInt32;
    u64 @2 :UInt64;
    f32 @3 :Float32;
    enum16 @4 :UInt16;
    record @5 :Data;
    bstr @6 :Bstr;
    variant @7 :Variant;
    cap @8 :Int32;   # index into caps, -1 for a null pointer
    fd @9 :Int32;    # index into fds
  }
}

struct Bstr {
  isNull @0 :Bool;
  units @1 :Data;  # UTF-16 code units, little-endian
}

struct Variant {
  vt @0 :UInt16;
  union {
    empty @1 :Void;
    integer @2 :Int64;
    real @3 :Float64;
    bstr @4 :Bstr;
    array @5 :SafeArray;
  }
}

struct SafeArray {
  lbound @0 :Int32;
  union {
    raw @1 :Data;               # fixed-size elements, as they lie in memory
    variants @2 :List(Variant);
    bstrs @3 :List(Bstr);
  }
}
