import json


class NameServiceLog:
    """What the slow name service recorded: one JSON object per line."""

    def __init__(self, path):
        self.path = path

    def events(self, kind=None):
        found = []
        try:
            with open(self.path) as source:
                for line in source:
                    line = line.strip()
                    if line:
                        event = json.loads(line)
                        if kind is None or event["event"] == kind:
                            found.append(event)
        except OSError:
            pass
        return found

    def queries(self, name=None):
        return [q for q in self.events("query") if name is None or q["name"] == name.lower()]
