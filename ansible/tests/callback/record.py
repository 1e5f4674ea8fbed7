# Debian's ansible-core has no JSON output callback. This one prints what the
# default callback prints and also writes each task's result per host, every
# loop item as the module returned it, and the recap to the file named by
# FLEET_RECORD. It copies a result before the default callback takes the
# warnings out of it.
from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = '''
name: record
type: stdout
short_description: the default output, and the results as JSON in a file
description: For the fleet test and its timing script.
extends_documentation_fragment:
  - default_callback
requirements: [ set as stdout_callback ]
'''

import copy
import json
import os

from ansible.plugins.callback.default import CallbackModule as Default


class CallbackModule(Default):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = 'stdout'
    CALLBACK_NAME = 'record'

    def __init__(self):
        super(CallbackModule, self).__init__()
        self.tasks = []
        self.items = {}

    def v2_playbook_on_task_start(self, task, is_conditional):
        self.tasks.append({'task': task.get_name(), 'hosts': {}})
        self.items = {}
        super(CallbackModule, self).v2_playbook_on_task_start(task, is_conditional)

    def _item(self, result, **extra):
        self.items.setdefault(result._host.get_name(), []).append(dict(copy.deepcopy(result._result), **extra))

    def _task(self, result, **extra):
        kept = dict(copy.deepcopy(result._result), **extra)
        host = result._host.get_name()
        if 'results' in kept:
            kept['results'] = self.items.get(host, [])
        self.tasks[-1]['hosts'][host] = kept

    def v2_runner_item_on_ok(self, result):
        self._item(result)
        super(CallbackModule, self).v2_runner_item_on_ok(result)

    def v2_runner_item_on_failed(self, result):
        self._item(result, failed=True)
        super(CallbackModule, self).v2_runner_item_on_failed(result)

    def v2_runner_item_on_skipped(self, result):
        self._item(result, skipped=True)
        super(CallbackModule, self).v2_runner_item_on_skipped(result)

    def v2_runner_on_ok(self, result):
        self._task(result)
        super(CallbackModule, self).v2_runner_on_ok(result)

    def v2_runner_on_failed(self, result, ignore_errors=False):
        self._task(result, failed=True)
        super(CallbackModule, self).v2_runner_on_failed(result, ignore_errors)

    def v2_runner_on_unreachable(self, result):
        self._task(result, unreachable=True)
        super(CallbackModule, self).v2_runner_on_unreachable(result)

    def v2_runner_on_skipped(self, result):
        self._task(result, skipped=True)
        super(CallbackModule, self).v2_runner_on_skipped(result)

    def v2_playbook_on_stats(self, stats):
        record = {'plays': [{'tasks': self.tasks}],
                  'stats': {host: stats.summarize(host) for host in sorted(stats.processed)}}
        with open(os.environ['FLEET_RECORD'], 'w') as f:
            json.dump(record, f)
        super(CallbackModule, self).v2_playbook_on_stats(stats)
