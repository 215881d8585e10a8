# SPDX-License-Identifier: MIT
"""A small diagnostics updater: tasks fill one status, published as a DiagnosticArray.

Each task looks at one concern (the stream, the bus, the calibration) and adds its values
and, when something is wrong, a level with a sentence that says what to do. The updater
merges them: the worst level wins and the sentences of that level form the message.
"""

from diagnostic_msgs.msg import DiagnosticArray, DiagnosticStatus, KeyValue

OK = DiagnosticStatus.OK
WARN = DiagnosticStatus.WARN
ERROR = DiagnosticStatus.ERROR


class StatusBuilder:
    """What the tasks of one update found."""

    def __init__(self):
        self.level = OK
        self.summaries = []
        self.values = []

    def add(self, key, value):
        self.values.append(KeyValue(key=key, value=str(value)))

    def report(self, level, text):
        """Adds a finding (one clause, no "; "): the worst level's findings form the message."""
        if level > self.level:
            self.level = level
            self.summaries = []
        if level == self.level:
            self.summaries.append(text)


class DiagnosticsUpdater:
    """Publishes one DiagnosticStatus, built by the tasks in the order they were added."""

    def __init__(self, node, name, hardware_id, topic="/diagnostics"):
        self._node = node
        self._publisher = node.create_publisher(DiagnosticArray, topic, 10)
        self._name = name
        self.hardware_id = hardware_id  # updated once the firmware revision is known
        self._tasks = []

    def add(self, task):
        """`task(status: StatusBuilder)` is called once per update."""
        self._tasks.append(task)

    def update(self):
        status = StatusBuilder()
        for task in self._tasks:
            task(status)
        message = DiagnosticArray()
        message.header.stamp = self._node.get_clock().now().to_msg()
        message.status = [
            DiagnosticStatus(
                level=status.level,
                name=self._name,
                hardware_id=self.hardware_id,
                message="; ".join(status.summaries) if status.summaries else "OK",
                values=status.values,
            )
        ]
        self._publisher.publish(message)
        return message.status[0]
