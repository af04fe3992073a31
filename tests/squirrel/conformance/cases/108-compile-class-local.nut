local Thing = null;
class Thing { }
