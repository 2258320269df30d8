#pragma once
// Proxies and stubs of the service contract's nine interfaces, for calls between the service and
// its client processes over platform/comremote.h.
//
// Rules the marshalling keeps, beyond the transport's own:
// - `_ZtProfileInfo` crosses with its `format` in 16 bits: a value above 32767 fails the call with
//   RPC_X_ENUM_VALUE_OUT_OF_RANGE (for `GetNext`, after the enumerator has moved on); so does an
//   `OnServiceMessage` flag above 32767.
// - `_ZtSampleMetaData` crosses with its two VARIANTs in their fixed shapes: `planes` an array of
//   VARIANT (0x200C) of 40-byte byte arrays (0x2011), `frameProperties` an array of VARIANT of
//   arrays of VARIANT of 8-byte byte arrays, every array one-dimensional with lower bound 0 (lists
//   may be empty). A caller's value of another shape is refused before sending (E_INVALIDARG); one
//   that arrives from a peer is refused before the object sees it (RPC_X_BAD_STUB_DATA).
// - Interface pointers passed [in] (callbacks, buffers) must not be null: RPC_X_NULL_REF_POINTER at
//   the proxy, and at the stub for a peer that sends one.
// - A VARIANT (or the metadata) too large for one message is refused by the side that would send
//   it, with RPC_X_INVALID_BOUND; the connection stays up.

#include "platform/comremote.h"

constexpr HRESULT RPC_X_INVALID_BOUND = MakeHResult(0x800706C6u);

// Registers the nine interfaces with the process's remote run time; call once before the first
// connection (later calls do nothing).
void RegisterZtServiceMavoProxyStubs();
