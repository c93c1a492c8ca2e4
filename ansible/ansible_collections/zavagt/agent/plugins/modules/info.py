#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: info
short_description: Gather what is known of installed monitoring agents as facts
version_added: "0.1.0"
description:
  - Reads, through the C(zavagt) tool on the managed host, each agent's metadata (from its latest
    deployment descriptor), its directories and executables, its configuration and its basic
    settings, and returns them as the fact C(zavagt_agents), one entry a product code.
  - The values that C(zavagt) names secrets (the C(secrets) members of its JSON) are masked, in the configuration
    and the basic settings alike, an empty one as any other.
  - Nothing is changed.
author:
  - libzavagt developers
extends_documentation_fragment:
  - ansible.builtin.action_common_attributes
  - ansible.builtin.action_common_attributes.facts
attributes:
  check_mode:
    support: full
    details: Nothing is changed in any mode.
  diff_mode:
    support: none
  facts:
    support: full
  platform:
    platforms: posix
options:
  product:
    description: The agents' product codes.
    type: list
    elements: str
    required: true
  suffix:
    description: The configuration file's suffix, for agents that keep more than one file.
    type: str
  zavagt_path:
    description: The C(zavagt) program on the managed host; found on the C(PATH) when not given.
    type: path
  home:
    description: The install home on the managed host (C(--home)); C(MORVEXHOME) of the module's
      environment when not given.
    type: path
notes:
  - An agent without a configuration file yet, or whose configuration tool gives no basic
    settings, gets C(null) there and a warning; an agent whose metadata cannot be loaded fails
    the task.
seealso:
  - module: zavagt.agent.config
'''

EXAMPLES = r'''
- name: Gather the agents' facts
  zavagt.agent.info:
    product: [ux]
    home: /opt/agents

- name: Show where the agent's executables are
  ansible.builtin.debug:
    var: zavagt_agents.ux.dirs.executables
'''

RETURN = r'''
ansible_facts:
  description: The facts gathered.
  returned: success
  type: dict
  contains:
    zavagt_agents:
      description: One entry a product code, holding C(meta) (as C(zavagt meta --json) gives it),
        C(dirs) (C(agentDir), C(frameworkDir), C(binDir), C(executables), C(oktrteDir)),
        C(config) (C(instances), each with its C(sections) and their C(entries)) and C(basic)
        (the basic settings), secrets masked.
      returned: success
      type: dict
      sample:
        ux:
          dirs:
            binDir: /opt/agents/abc123/ux/bin/
          basic:
            HOSTNAME: zms1.example.com
            ENCRYPTIONKEY: "********"
'''

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.zavagt.agent.plugins.module_utils.zavagt import (
    Zavagt, common_argument_spec, error_lines, mask_config, mask_settings)


def gather(module, tool, product, suffix):
    rc, meta, err = tool.run(['meta', product, '--json'])
    agent = dict(meta=meta)

    # What can be read is kept; what cannot is null, with the tool's reason as a warning.
    rc, dirs, err = tool.run(['dirs', product, '--json'], allow_failure=True)
    if rc != 0:
        module.warn('%s: %s' % (product, ' '.join(error_lines(err))))
        # A failure's object holds what was found beside the error; only that is a fact.
        if dirs:
            dirs = dict((k, v) for k, v in dirs.items() if k not in ('error', 'findings'))
    agent['dirs'] = dirs

    show = ['config', 'show', product, '--json'] + (['-s', suffix] if suffix else [])
    rc, config, err = tool.run(show, allow_failure=True)
    if rc != 0:
        module.warn('%s: %s' % (product, ' '.join(error_lines(err))))
        config = None
    agent['config'] = mask_config(config)

    rc, basic, err = tool.run(['basic', 'get', product, '--json'], allow_failure=True)
    if rc != 0:
        module.warn('%s: %s' % (product, ' '.join(error_lines(err))))
        basic = None
    agent['basic'] = mask_settings(basic)
    return agent


def main():
    argument_spec = common_argument_spec()
    argument_spec.update(
        product=dict(type='list', elements='str', required=True),
        suffix=dict(type='str'),
    )
    module = AnsibleModule(argument_spec=argument_spec, supports_check_mode=True)
    tool = Zavagt(module)
    agents = {}
    for product in module.params['product']:
        agents[product] = gather(module, tool, product, module.params['suffix'])
    module.exit_json(changed=False, ansible_facts=dict(zavagt_agents=agents))


if __name__ == '__main__':
    main()
