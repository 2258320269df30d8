// What a misbehaving peer can send: bad frames, and well-framed messages with bad contents.
