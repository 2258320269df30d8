#pragma once
// The infrared emitter of a camera object. Reached through HXAPI::getEmitterInterface.

class HXEmitter {
  public:
    HXEmitter(const HXEmitter&) = delete;
    HXEmitter& operator=(const HXEmitter&) = delete;

    virtual bool enableEmitter(bool on) = 0;
    virtual bool getEmitterStatus(bool& on) = 0;

  protected:
    HXEmitter() = default;
    virtual ~HXEmitter() = default;
};
