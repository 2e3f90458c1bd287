// The launcher role, which this platform does not offer.
